// The TLS matrix: a certificate of the trusted test CA for the right host is accepted; the wrong host, an
// expired certificate and an unknown CA are refused, with OpenSSL's reason in the log line.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <future>

#include "dev-server/dev_server.hpp"
#include "tests/net/net_support.hpp"

namespace tarnix::testing {
namespace {

// cert names a .pem/.key pair in tls_dir; refusal is a piece of OpenSSL's reason expected in the
// warning line.
struct TlsCase {
  const char* cert;
  const char* host;
  const char* refusal;  // nullptr: accepted
};

// Lets gtest print a failing case as "cert at host" instead of raw bytes.
void PrintTo(const TlsCase& c, std::ostream* out) {
  *out << c.cert << " at " << c.host;
}

class TlsMatrix : public ::testing::TestWithParam<TlsCase> {};

// Starts a dev server with the case's certificate and connects to the host named in the URL. An
// accepted case must yield ConnectionOpened and a "connected to" line; a refused one must log the
// reason.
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
    // A refused connection is expected to show only in the log: no event is queued by the time the
    // warning is written.
    EXPECT_EQ(harness.events.try_receive().status, RecvStatus::Empty);
  }
}

// The same wrong-host certificate gives a different reason depending on whether the URL names the
// server by IP address or by host name.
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

// Each pair is a URL host and the SNI name the peer must see; each case gets its own peer, harness
// and log.
TEST(Tls, SniNamesTheHostAndNoAddress) {
  // An IP address is never sent as SNI; a host name always is, so that a server of several names can
  // show the right certificate.
  const std::pair<const char*, const char*> cases[] = {{"localhost", "localhost"}, {"127.0.0.1", ""}};
  // The connection must still open in both cases, so sending no SNI for an address does not stop
  // the handshake.
  for (const auto& [host, sent] : cases) {
    LogCapture log;
    TestPeer peer(TestPeer::Options{.tls = true});
    ConnHarness harness(fmt::format("wss://{}:{}/desktop", host, peer.port()));
    harness.command(ConnCommand::Connect{});
    peer.accept();
    EXPECT_EQ(peer.server_name(), sent) << host;
    EXPECT_TRUE(event_as<CoreEvent::ConnectionOpened>(harness.next_event())) << host;
  }
}

TEST(Tls, AServerOfferingOnlyTlsOnePointOneOrOlderIsRefused) {
  LogCapture log;
  TestPeer peer(TestPeer::Options{.tls = true, .tls_1_1_at_most = true});
  // The peer does speak TLS 1.1: a client that allows it gets through, so the refusal below is the
  // program's own.
  auto old_client = std::async(std::launch::async, [port = peer.port()] {
    // A stand-alone client on its own io_context, run on another thread because the peer's accept
    // blocks this one.
    boost::asio::io_context io;
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
    // Security level 0, both on the context and in the cipher list, lets OpenSSL use the old
    // protocols; the min/max pair then limits the client to TLS 1.0 and 1.1.
    SSL_CTX_set_security_level(ctx.native_handle(), 0);
    SSL_CTX_set_cipher_list(ctx.native_handle(), "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_1_VERSION);
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io, ctx);
    boost::system::error_code ec;
    stream.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) stream.handshake(boost::asio::ssl::stream_base::client, ec);
    return ec;
  });
  // accept_tls_handshake returns an error_code, so EXPECT_FALSE means the handshake succeeded; the
  // same holds for old_client.get().
  EXPECT_FALSE(peer.accept_tls_handshake());
  EXPECT_FALSE(old_client.get());

  ConnHarness harness(peer.url());
  harness.command(ConnCommand::Connect{});
  // This time the handshake is expected to fail, because the program's client refuses the peer's
  // old protocol; the log must say so with OpenSSL's "protocol version" reason.
  EXPECT_TRUE(peer.accept_tls_handshake());
  auto at = log.wait_for("WARN tarnix_desktop::net: cannot connect to " + peer.url() + ": ");
  ASSERT_TRUE(at);
  EXPECT_NE(log.lines()[*at].find("protocol version"), std::string::npos) << log.lines()[*at];
  EXPECT_EQ(harness.events.try_receive().status, RecvStatus::Empty);
}

}  // namespace
}  // namespace tarnix::testing
