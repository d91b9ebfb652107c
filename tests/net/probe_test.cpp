// The server check against a real server, a refused port, an ordinary web page, a silent host and a server
// that never answers the close.
#include <gtest/gtest.h>

#include "dev-server/dev_server.hpp"
#include "net/probe.hpp"
#include "tests/net/net_support.hpp"

namespace tarnix::testing {
namespace {

using namespace std::chrono_literals;

class Probe : public ::testing::Test {
 protected:
  // The work guard is made before the thread starts, so io_.run() does not return at once while no
  // handler is queued yet; the guard needs io_ to exist, which holds because io_ is declared
  // before work_.
  Probe() : work_(io_.get_executor()) {
    thread_ = NamedThread::start("tarnix-test-probe", [this](std::stop_token) { io_.run(); }).value();
  }
  // The guard is dropped and the context stopped so that run() returns and the thread can be
  // joined before io_ and the other members are destroyed.
  ~Probe() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Each call makes a fresh channel and keeps its receiver, and stores the address so a test can
  // compare the probe's answer with it; the probe itself runs on the io thread.
  void start(std::string server, std::string web) {
    auto [tx, rx] = unbounded_channel<CoreEvent>();
    events_ = std::move(rx);
    address_ = AccountAddress{"team", std::move(server), std::move(web)};
    spawn_probe(io_.get_executor(), ProbeRequest{address_, probe_label(address_), std::move(tx)},
                NetEnv{clock, random_});
  }

  // Waits up to PATIENCE for one event: a JoinResolved gives the address on success or the message
  // told to the user. Anything else records a failure and returns an empty string, so a caller's
  // std::get<std::string> still has a value to compare.
  std::variant<AccountAddress, std::string> outcome() {
    Recv<CoreEvent> got = events_.receive_for(PATIENCE);
    if (!got) {
      ADD_FAILURE() << "no answer";
      return std::string();
    }
    auto* resolved = std::get_if<CoreEvent::JoinResolved>(&got.item->kind);
    if (!resolved) {
      ADD_FAILURE() << "not a JoinResolved";
      return std::string();
    }
    return resolved->result;
  }

  Receiver<CoreEvent>& events() { return events_; }

  LogCapture log;
  ManualClock clock;
  AccountAddress address_;

 private:
  FixedRandom random_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  NamedThread thread_;
  Receiver<CoreEvent> events_;
};

// A real dev server answers the handshake; its report callback is silenced so nothing is printed.
TEST_F(Probe, AServerThatAnswersGivesTheAddressBack) {
  dev::DevServerOptions options;
  options.report = [](std::string_view) {};
  auto server = dev::DevServer::start(options);
  ASSERT_TRUE(server.ok());
  start((*server)->url(), fmt::format("http://localhost:{}", (*server)->port()));
  auto result = outcome();
  ASSERT_TRUE(std::holds_alternative<AccountAddress>(result));
  EXPECT_EQ(std::get<AccountAddress>(result), address_);
}

// free_port gives a port with no listener, so the connection is refused; exactly one INFO log line
// must name the server address.
TEST_F(Probe, ARefusedConnectionIsNoVelmora) {
  const std::uint16_t port = free_port();
  const std::string server = fmt::format("ws://localhost:{}/desktop", port);
  start(server, fmt::format("http://localhost:{}", port));
  auto result = outcome();
  EXPECT_EQ(std::get<std::string>(result),
            fmt::format("No Velmora answers at localhost:{}. Check its name, as in its address.", port));
  EXPECT_EQ(log.count("INFO tarnix_desktop::net: no Velmora at " + server + ": "), 1u);
}

TEST_F(Probe, APlainAddressOfAnotherComputerIsToldToNeedASecureConnection) {
  // As parse_join_name makes it of "http://acme.example.org": nothing is tried, nothing is resolved.
  start("ws://acme.example.org/desktop", "http://acme.example.org");
  EXPECT_EQ(std::get<std::string>(outcome()),
            "acme.example.org is another computer: its address needs a secure connection, https:// (not "
            "http:// or ws://).");
  EXPECT_EQ(log.count("no Velmora at ws://acme.example.org/desktop: plain ws:// is only for this computer"),
            1u);
}

// The peer answers the opening request with an ordinary page, so the WebSocket handshake fails and
// the user gets the same message as for a refused port.
TEST_F(Probe, AnOrdinaryWebPageIsNoVelmora) {
  TestPeer peer;
  start(peer.url(), "http://127.0.0.1");
  peer.accept_as_web_page();
  EXPECT_EQ(std::get<std::string>(outcome()),
            "No Velmora answers at 127.0.0.1. Check its name, as in its address.");
}

TEST_F(Probe, ASilentHostTakesTooLongAfterTenSeconds) {
  TestPeer peer;
  start(peer.url(), "https://silent.example.org");
  peer.accept_tcp_only();
  clock.advance(9s);
  clock.advance(1s);
  EXPECT_EQ(std::get<std::string>(outcome()),
            "silent.example.org took too long to answer. Check the name, or your connection, and try again.");
  EXPECT_EQ(log.count("no Velmora"), 0u);
}

// At most five steps of 2s (ten seconds in all), each followed by a 300ms wait. A step taken
// before the probe starts closing arms nothing, so one step is not enough.
TEST_F(Probe, AServerThatNeverAnswersTheCloseStillCounts) {
  TestPeer peer;
  start(peer.url(), "http://127.0.0.1");
  peer.accept();  // and never reads again
  // The close's limit is armed once the probe is closing; move the clock until it has answered.
  std::optional<Recv<CoreEvent>> got;
  for (int i = 0; i < 5; ++i) {
    clock.advance(2s);
    if (Recv<CoreEvent> r = events().receive_for(300ms)) {
      got = std::move(r);
      break;
    }
  }
  ASSERT_TRUE(got);
  auto* resolved = std::get_if<CoreEvent::JoinResolved>(&got->item->kind);
  ASSERT_TRUE(resolved);
  EXPECT_TRUE(std::holds_alternative<AccountAddress>(resolved->result));
}

}  // namespace
}  // namespace tarnix::testing
