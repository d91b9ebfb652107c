#include "tests/net/net_support.hpp"

#include <gtest/gtest.h>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdlib>

namespace tarnix::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

std::mutex g_log_mutex;
std::condition_variable g_log_changed;
std::vector<std::string> g_log_lines;

}  // namespace

LogCapture::LogCapture() {
  std::lock_guard lock(g_log_mutex);
  g_log_lines.clear();
  set_log_level(LogLevel::Debug);
  set_log_sink(&LogCapture::sink);
}

LogCapture::~LogCapture() {
  set_log_sink(nullptr);
  set_log_level(LogLevel::Info);
}

void LogCapture::sink(LogLevel level, std::string_view target, std::string_view text) {
  {
    std::lock_guard lock(g_log_mutex);
    g_log_lines.push_back(fmt::format("{} {}: {}", log_level_name(level), target, text));
  }
  g_log_changed.notify_all();
}

std::optional<std::size_t> LogCapture::wait_for(std::string_view text, std::size_t from) {
  std::unique_lock lock(g_log_mutex);
  std::optional<std::size_t> found;
  g_log_changed.wait_for(lock, PATIENCE, [&] {
    for (std::size_t i = from; i < g_log_lines.size(); ++i) {
      if (g_log_lines[i].find(text) != std::string::npos) {
        found = i;
        return true;
      }
    }
    return false;
  });
  if (!found) ADD_FAILURE() << "no log line with: " << text;
  return found;
}

bool LogCapture::appears(std::string_view text, std::chrono::milliseconds wait, std::size_t from) {
  std::unique_lock lock(g_log_mutex);
  return g_log_changed.wait_for(lock, wait, [&] {
    for (std::size_t i = from; i < g_log_lines.size(); ++i) {
      if (g_log_lines[i].find(text) != std::string::npos) return true;
    }
    return false;
  });
}

std::size_t LogCapture::count(std::string_view text) const {
  std::lock_guard lock(g_log_mutex);
  std::size_t n = 0;
  for (const std::string& line : g_log_lines) n += line.find(text) != std::string::npos;
  return n;
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(g_log_mutex);
  return g_log_lines;
}

std::size_t LogCapture::size() const {
  std::lock_guard lock(g_log_mutex);
  return g_log_lines.size();
}

std::string tls_dir() {
  const char* dir = std::getenv("TARNIX_TEST_TLS_DIR");
  return dir ? dir : "";
}

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

AudioPacket packet_of(std::uint8_t kind, std::int16_t value, std::size_t samples) {
  AudioPacket packet{kind};
  for (std::size_t i = 0; i < samples; ++i) {
    packet.push_back(static_cast<std::uint8_t>(value & 0xFF));
    packet.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
  }
  return packet;
}

ConnHarness::ConnHarness(std::string url) {
  auto [ctx, crx] = unbounded_channel<ConnCommand>();
  auto [atx, arx] = bounded_channel<AudioPacket>(AUDIO_QUEUE_CAPACITY);
  auto [ptx, prx] = bounded_channel<ClientMessage>(PICTURE_QUEUE_CAPACITY);
  auto [etx, erx] = unbounded_channel<CoreEvent>();
  commands = std::move(ctx);
  audio = std::move(atx);
  pictures = std::move(ptx);
  events = std::move(erx);
  ConnState state;
  inbox = state.inbox;
  state.url = std::move(url);
  state.commands = std::move(crx);
  state.audio = std::move(arx);
  state.pictures = std::move(prx);
  state.events = std::move(etx);
  work_.emplace(io_.get_executor());
  done_ = spawn_connection(io_.get_executor(), std::move(state), NetEnv{clock, random});
  auto thread = NamedThread::start("tarnix-test-net", [this](std::stop_token) { io_.run(); });
  thread_ = std::move(thread).value();
}

ConnHarness::~ConnHarness() {
  if (!ended()) close();
  work_.reset();
  io_.stop();
  thread_.join();
}

std::optional<CoreEvent> ConnHarness::next_event() {
  Recv<CoreEvent> got = events.receive_for(PATIENCE);
  if (!got) return std::nullopt;
  return std::move(got.item);
}

void ConnHarness::while_paused(const std::function<void()>& body) {
  auto held = std::make_shared<std::promise<void>>();
  std::promise<void> release;
  std::future<void> is_held = held->get_future();
  std::shared_future<void> released = release.get_future().share();
  asio::post(io_, [held, released] {
    held->set_value();
    released.wait();
  });
  is_held.wait();
  body();
  release.set_value();
}

void ConnHarness::settle() {
  for (int pass = 0; pass < 32; ++pass) while_paused([] {});
}

bool ConnHarness::close() {
  commands.send(ConnCommand{ConnCommand::Close{}});
  // A peer that never answers the close is left after the close limit.
  for (int i = 0; i < 3 && !ended(std::chrono::milliseconds(200)); ++i)
    clock.advance(std::chrono::seconds(2));
  return ended(std::chrono::duration_cast<std::chrono::milliseconds>(PATIENCE));
}

bool ConnHarness::ended(std::chrono::milliseconds wait) {
  return done_.wait_for(wait) == std::future_status::ready;
}

TestPeer::TestPeer() : TestPeer(Options{}) {}

TestPeer::TestPeer(Options options) : options_(std::move(options)), acceptor_(io_) {
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  if (options_.receive_buffer > 0) {
    acceptor_.set_option(asio::socket_base::receive_buffer_size(options_.receive_buffer));
  }
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  if (options_.tls) {
    tls_.emplace(ssl::context::tls_server);
    tls_->use_certificate_chain_file(tls_dir() + "/" + options_.cert + ".pem");
    tls_->use_private_key_file(tls_dir() + "/" + options_.cert + ".key", ssl::context::pem);
    if (options_.tls_1_1_at_most) {
      // The old protocols need the lowest security level of OpenSSL 3 to be offered at all.
      SSL_CTX* ctx = tls_->native_handle();
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx, TLS1_1_VERSION);
    }
  }
}

TestPeer::~TestPeer() {
  boost::system::error_code ignored;
  if (plain_) beast::get_lowest_layer(*plain_).close(ignored);
  if (secure_) beast::get_lowest_layer(*secure_).close(ignored);
  if (raw_) raw_->close(ignored);
}

std::string TestPeer::url() const {
  return fmt::format("{}://127.0.0.1:{}/desktop", options_.tls ? "wss" : "ws", port_);
}

bool TestPeer::run_until(const bool& done) {
  io_.restart();
  const auto limit = std::chrono::steady_clock::now() + PATIENCE;
  while (!done && std::chrono::steady_clock::now() < limit) {
    io_.run_one_for(std::chrono::milliseconds(100));
    if (io_.stopped()) io_.restart();
  }
  return done;
}

void TestPeer::accept() {
  tcp::socket socket(io_);
  bool done = false;
  boost::system::error_code ec;
  acceptor_.async_accept(socket, [&](boost::system::error_code e) {
    ec = e;
    done = true;
  });
  ASSERT_TRUE(run_until(done)) << "no client came";
  ASSERT_FALSE(ec) << ec.message();
  plain_.reset();
  secure_.reset();
  done = false;
  if (tls_) {
    secure_ = std::make_unique<websocket::stream<ssl::stream<tcp::socket>>>(std::move(socket), *tls_);
    secure_->next_layer().async_handshake(ssl::stream_base::server, [&](boost::system::error_code e) {
      if (e) {
        ec = e;
        done = true;
        return;
      }
      secure_->async_accept([&](boost::system::error_code e2) {
        ec = e2;
        done = true;
      });
    });
  } else {
    plain_ = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
    plain_->async_accept([&](boost::system::error_code e) {
      ec = e;
      done = true;
    });
  }
  ASSERT_TRUE(run_until(done)) << "no handshake";
  ASSERT_FALSE(ec) << ec.message();
}

boost::system::error_code TestPeer::accept_tls_handshake() {
  tcp::socket socket(io_);
  bool done = false;
  boost::system::error_code ec;
  acceptor_.async_accept(socket, [&](boost::system::error_code e) {
    ec = e;
    done = true;
  });
  if (!run_until(done) || ec) return ec ? ec : asio::error::timed_out;
  plain_.reset();
  secure_ = std::make_unique<websocket::stream<ssl::stream<tcp::socket>>>(std::move(socket), *tls_);
  done = false;
  secure_->next_layer().async_handshake(ssl::stream_base::server, [&](boost::system::error_code e) {
    ec = e;
    done = true;
  });
  if (!run_until(done)) return asio::error::timed_out;
  return ec;
}

std::string TestPeer::server_name() const {
  if (!secure_) return {};
  const char* name = SSL_get_servername(secure_->next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
  return name ? name : "";
}

void TestPeer::accept_tcp_only() {
  raw_.emplace(io_);
  bool done = false;
  acceptor_.async_accept(*raw_, [&](boost::system::error_code) { done = true; });
  ASSERT_TRUE(run_until(done)) << "no client came";
}

void TestPeer::accept_as_web_page() {
  accept_tcp_only();
  beast::http::request<beast::http::string_body> request;
  beast::flat_buffer buffer;
  bool done = false;
  beast::http::async_read(*raw_, buffer, request,
                          [&](boost::system::error_code, std::size_t) { done = true; });
  ASSERT_TRUE(run_until(done));
  const std::string page =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\nConnection: "
      "close\r\n\r\n<p>hello</p>\n";
  asio::write(*raw_, asio::buffer(page));
}

TestPeer::Frame TestPeer::read() {
  Frame frame;
  bool done = false;
  boost::system::error_code ec;
  auto handler = [&](boost::system::error_code e, std::size_t) {
    ec = e;
    done = true;
  };
  buffer_.consume(buffer_.size());
  if (plain_) plain_->async_read(buffer_, handler);
  if (secure_) secure_->async_read(buffer_, handler);
  if (!run_until(done)) {
    frame.failed = true;
    return frame;
  }
  if (ec == websocket::error::closed) {
    frame.closed = true;
  } else if (ec) {
    frame.failed = true;
  } else {
    frame.text = plain_ ? plain_->got_text() : secure_->got_text();
    frame.data = beast::buffers_to_string(buffer_.cdata());
  }
  return frame;
}

void TestPeer::send_text(const std::string& text) {
  if (plain_) {
    plain_->text(true);
    plain_->write(asio::buffer(text));
  } else {
    secure_->text(true);
    secure_->write(asio::buffer(text));
  }
}

bool TestPeer::try_send_text(const std::string& text) {
  boost::system::error_code ec;
  if (plain_) {
    plain_->text(true);
    plain_->write(asio::buffer(text), ec);
  } else {
    secure_->text(true);
    secure_->write(asio::buffer(text), ec);
  }
  return !ec;
}

void TestPeer::send_binary(const std::string& bytes) {
  if (plain_) {
    plain_->binary(true);
    plain_->write(asio::buffer(bytes));
  } else {
    secure_->binary(true);
    secure_->write(asio::buffer(bytes));
  }
}

void TestPeer::send_ping() {
  if (plain_) plain_->ping({});
  if (secure_) secure_->ping({});
}

void TestPeer::close(std::uint16_t code, const std::string& reason) {
  bool done = false;
  websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
  if (code == 0) why = websocket::close_reason(websocket::close_code::none);
  auto handler = [&](boost::system::error_code) { done = true; };
  if (plain_) plain_->async_close(why, handler);
  if (secure_) secure_->async_close(why, handler);
  run_until(done);
}

void TestPeer::drop() {
  boost::system::error_code ignored;
  if (plain_) beast::get_lowest_layer(*plain_).close(ignored);
  if (secure_) beast::get_lowest_layer(*secure_).close(ignored);
  if (raw_) raw_->close(ignored);
}

}  // namespace tarnix::testing
