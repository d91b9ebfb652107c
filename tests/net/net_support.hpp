#pragma once
// Test helpers for the server connection: the task run on a private io thread with a hand-moved clock, a
// captured log, and a scriptable peer (a WebSocket server driven step by step from the test's thread).
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "net/connection.hpp"
#include "net/server_inbox.hpp"
#include "tests/support/manual_clock.hpp"

namespace tarnix::testing {

// A guard against a hung test, never a measure of anything.
inline constexpr auto PATIENCE = std::chrono::seconds(10);

// Every log line of the process, kept for the test to look at.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  // Waits until a line containing `text` has been written (at or after `from`); its index.
  std::optional<std::size_t> wait_for(std::string_view text, std::size_t from = 0);
  // Like wait_for, without failing: for polling while the clock is moved.
  bool appears(std::string_view text, std::chrono::milliseconds wait, std::size_t from = 0);
  std::size_t count(std::string_view text) const;
  std::vector<std::string> lines() const;
  std::size_t size() const;

 private:
  static void sink(LogLevel level, std::string_view target, std::string_view text);
};

// The directory of the TLS test set (made by make-test-certs.sh).
std::string tls_dir();

// A loopback port with nothing listening on it.
std::uint16_t free_port();

// The connection task with its queues, on an io thread of its own, driven by a hand-moved clock.
class ConnHarness {
 public:
  explicit ConnHarness(std::string url);
  ~ConnHarness();

  void command(ConnCommand::Kind kind) { commands.send(ConnCommand{std::move(kind)}); }
  // The next event, or nothing after PATIENCE.
  std::optional<CoreEvent> next_event();
  // Runs `body` on the io thread while it is held there: what is queued meanwhile is all ready at once.
  void while_paused(const std::function<void()>& body);
  // Lets the io thread take what has already reached the client's socket: each pass waits behind every
  // handler queued so far and one look at the sockets, and a frame needs only a few of them to reach the
  // session. Used before moving the clock, so the session sees what the peer said "before" that moment.
  void settle();
  // Moves the test clock once the io thread has caught up with what already happened.
  void advance(Duration by) {
    settle();
    clock.advance(by);
  }
  // Closes the task and waits for it to end; false when it did not end.
  bool close();
  bool ended(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

  ManualClock clock;
  FixedRandom random;
  Sender<ConnCommand> commands;
  Sender<AudioPacket> audio;
  Sender<ClientMessage> pictures;
  Receiver<CoreEvent> events;
  // The room of the server's messages: the app's part (taking them) is the test's, as it needs.
  std::shared_ptr<ServerInbox> inbox;

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  NamedThread thread_;
  std::future<void> done_;
};

// A WebSocket server for one test, driven from the test's thread with blocking calls.
class TestPeer {
 public:
  struct Options {
    bool tls = false;
    std::string cert = "valid";  // a name of the TLS test set
    int receive_buffer = 0;      // a small buffer makes a peer that stops reading stall the client quickly
    bool tls_1_1_at_most = false;  // a server that only speaks TLS 1.0 and 1.1
  };
  TestPeer();
  explicit TestPeer(Options options);
  ~TestPeer();

  std::uint16_t port() const { return port_; }
  std::string url() const;

  // Accepts the next TCP connection and answers its opening handshake.
  void accept();
  // Accepts the TCP connection only, never answering it.
  void accept_tcp_only();
  // Answers the opening request with an ordinary web page.
  void accept_as_web_page();
  // Accepts the next TCP connection and runs the TLS handshake only; its outcome.
  boost::system::error_code accept_tls_handshake();
  // The host name the client sent by SNI in the last TLS handshake; empty when it sent none.
  std::string server_name() const;

  struct Frame {
    bool text = false;
    std::string data;
    bool closed = false;  // the client's close message came instead
    bool failed = false;  // the connection broke or nothing came within PATIENCE
  };
  Frame read();
  void send_text(const std::string& text);
  // Sends without failing the test when the client has closed meanwhile; false then.
  bool try_send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  void send_ping();
  void close(std::uint16_t code, const std::string& reason);
  // Drops the TCP connection without a close message.
  void drop();

 private:
  Options options_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::optional<boost::asio::ssl::context> tls_;
  std::unique_ptr<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> plain_;
  std::unique_ptr<boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>>
      secure_;
  std::optional<boost::asio::ip::tcp::socket> raw_;
  boost::beast::flat_buffer buffer_;

  // Runs the peer's io until `done` or PATIENCE; false when it ran out.
  bool run_until(const bool& done);
};

// An audio packet of `kind` whose samples all hold `value`.
AudioPacket packet_of(std::uint8_t kind, std::int16_t value, std::size_t samples = 1600);

template <class T>
const T* event_as(const std::optional<CoreEvent>& event) {
  return event ? std::get_if<T>(&event->kind) : nullptr;
}

}  // namespace tarnix::testing
