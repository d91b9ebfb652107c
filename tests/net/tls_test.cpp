// The TLS matrix: a certificate of the trusted test CA for the right host is accepted; the wrong host, an
// expired certificate and an unknown CA are refused, with OpenSSL's reason in the log line.
#include <gtest/gtest.h>

#include "dev-server/dev_server.hpp"
#include "tests/net/net_support.hpp"

namespace tarnix::testing {
namespace {

struct TlsCase {
  const char* cert;
  const char* host;
  const char* refusal;  // nullptr: accepted
};

void PrintTo(const TlsCase& c, std::ostream* out) {
  *out << c.cert << " at " << c.host;
}

class TlsMatrix : public ::testing::TestWithParam<TlsCase> {};

TEST_P(TlsMatrix, VerifiesChainAndHost) {
  const TlsCase& c = GetParam();
  LogCapture log;
  dev::DevServerOptions options;
  options.tls = dev::TlsFiles{tls_dir() + "/" + c.cert + ".pem", tls_dir() + "/" + c.cert + ".key"};
  options.report = [](std::string_view) {};
  auto server = dev::DevServer::start(options);
  ASSERT_TRUE(server.ok()) << server.error().to_string();
  const std::string url = fmt::format("wss://{}:{}/desktop", c.host, (*server)->port());
  ConnHarness harness(url);
  harness.command(ConnCommand::Connect{});
  if (!c.refusal) {
    EXPECT_TRUE(event_as<CoreEvent::ConnectionOpened>(harness.next_event()));
    log.wait_for("connected to " + url);
  } else {
    auto at = log.wait_for("WARN tarnix_desktop::net: cannot connect to " + url + ": ");
    ASSERT_TRUE(at);
    EXPECT_NE(log.lines()[*at].find(c.refusal), std::string::npos) << log.lines()[*at];
    EXPECT_EQ(harness.events.try_receive().status, RecvStatus::Empty);
  }
}

INSTANTIATE_TEST_SUITE_P(Certificates, TlsMatrix,
                         ::testing::Values(TlsCase{"valid", "127.0.0.1", nullptr},
                                           TlsCase{"valid", "localhost", nullptr},
                                           TlsCase{"wrong-host", "127.0.0.1", "IP address mismatch"},
                                           TlsCase{"wrong-host", "localhost", "hostname mismatch"},
                                           TlsCase{"expired", "127.0.0.1", "certificate has expired"},
                                           TlsCase{"unknown-ca", "127.0.0.1", "unable to get local issuer"}),
                         [](const ::testing::TestParamInfo<TlsCase>& info) {
                           std::string name = std::string(info.param.cert) + "_" + info.param.host;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace tarnix::testing
