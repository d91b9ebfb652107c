#include "net/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/thread.hpp"
#include "net/tls.hpp"
#include "net/wake.hpp"

namespace tarnix {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

template <class Next>
class BeastSocket final : public WebSocket {
 public:
  template <class... A>
  explicit BeastSocket(A&&... args) : ws(std::forward<A>(args)...) {
    // The limit is kept here rather than by Beast: Beast fails a message over its limit with a closing
    // handshake that waits for the server to end the connection, which a hostile server never does.
    ws.read_message_max(0);
  }

  asio::awaitable<WsItem> read() override {
    WsItem item;
    // Each message is read into a text of its own that is handed over whole: the text is held once, and
    // no buffer keeps the size of the largest message for the rest of the session. It is read piece by
    // piece, never more than one byte past the limit, so a message over the limit costs no more memory.
    std::string data;
    auto buffer = asio::dynamic_buffer(data);
    boost::system::error_code ec;
    for (;;) {
      const std::size_t room = INCOMING_MESSAGE_MAX + 1 - data.size();
      auto [read_ec, n] = co_await ws.async_read_some(buffer, room, nothrow);
      ec = read_ec;
      if (ec || ws.is_message_done()) break;
      if (data.size() > INCOMING_MESSAGE_MAX) {
        item.kind = WsItem::Kind::TooBig;
        co_return item;
      }
    }
    if (!ec && data.size() > INCOMING_MESSAGE_MAX) {
      item.kind = WsItem::Kind::TooBig;
    } else if (!ec) {
      item.kind = ws.got_text() ? WsItem::Kind::Text : WsItem::Kind::Binary;
      item.data = std::move(data);
    } else if (ec == websocket::error::closed) {
      item.kind = WsItem::Kind::Close;
      const websocket::close_reason& reason = ws.reason();
      if (reason.code != websocket::close_code::none)
        item.close_code = static_cast<std::uint16_t>(reason.code);
      item.text = std::string(reason.reason.data(), reason.reason.size());
    } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      item.kind = WsItem::Kind::End;
    } else {
      item.kind = WsItem::Kind::Error;
      item.text = ec.message();
    }
    co_return item;
  }

  asio::awaitable<boost::system::error_code> write(asio::const_buffer bytes, bool text) override {
    ws.text(text);
    auto [ec, n] = co_await ws.async_write(bytes, nothrow);
    co_return ec;
  }

  asio::awaitable<void> close() override {
    co_await ws.async_close(websocket::close_reason(websocket::close_code::none), nothrow);
  }

  void abort() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  }

  void on_control(std::function<void()> seen) override {
    ws.control_callback([seen = std::move(seen)](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) seen();
    });
  }

  websocket::stream<Next> ws;
};

using PlainSocket = BeastSocket<tcp::socket>;
using TlsSocket = BeastSocket<ssl::stream<tcp::socket>>;

}  // namespace

struct WsConnect::Impl {
  Impl(asio::any_io_executor ex, std::string u) : executor(ex), url(std::move(u)) {}
  asio::any_io_executor executor;
  std::string url;
  Wake* lookup = nullptr;              // set while a name lookup is awaited
  std::function<void()> abort_socket;  // set while a socket is being opened
  bool abandoned = false;
};

WsConnect::WsConnect(asio::any_io_executor executor, std::string url)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(url))) {}

void WsConnect::abandon() {
  impl_->abandoned = true;
  if (impl_->lookup) impl_->lookup->signal();
  if (impl_->abort_socket) impl_->abort_socket();
}

namespace {

// One name lookup, shared between the thread that runs it and the attempt that waits for it.
struct Lookup {
  std::mutex mutex;
  bool done = false;
  std::vector<tcp::endpoint> endpoints;
  std::string failure;  // the resolver's text when nothing was found

  void run(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    const int error = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    const int system_error = errno;
    std::vector<tcp::endpoint> found;
    for (const addrinfo* at = list; error == 0 && at != nullptr; at = at->ai_next) {
      if ((at->ai_family != AF_INET && at->ai_family != AF_INET6) ||
          at->ai_addrlen > sizeof(sockaddr_storage)) {
        continue;
      }
      tcp::endpoint endpoint;
      std::memcpy(endpoint.data(), at->ai_addr, at->ai_addrlen);
      endpoint.resize(at->ai_addrlen);
      found.push_back(endpoint);
    }
    if (list != nullptr) ::freeaddrinfo(list);
    std::lock_guard lock(mutex);
    done = true;
    if (error == EAI_SYSTEM) {
      failure = std::strerror(system_error);
    } else if (error != 0) {
      failure = ::gai_strerror(error);
    } else if (found.empty()) {
      failure = "no address";
    } else {
      endpoints = std::move(found);
    }
  }
};

// Looks the host up on a thread of its own. getaddrinfo cannot be cancelled, and a resolver that runs it on
// a thread of the run time's io_context is joined when the run time ends: a name server that never answers
// would hold the program's end for as long as the lookup takes. Here an abandoned lookup is left behind; it
// only touches its own `Lookup` and the wake's hook, which does nothing and holds nothing of the loop once
// the attempt is gone; it counts as detached work, so that the process does not end its statics under it.
asio::awaitable<Result<std::vector<tcp::endpoint>>> look_up(std::shared_ptr<WsConnect::Impl> impl,
                                                            const std::string& host, std::uint16_t port) {
  auto lookup = std::make_shared<Lookup>();
  Wake wake(impl->executor, steady_clock());
  const Status started =
      start_detached_thread("tarnix-lookup", [lookup, host, port = std::to_string(port), done = wake.hook()] {
        lookup->run(host, port);
        done();
      });
  if (!started) co_return started.error().context(fmt::format("{} cannot be looked up", host));
  impl->lookup = &wake;
  struct Clear {
    WsConnect::Impl& impl;
    ~Clear() { impl.lookup = nullptr; }
  } clear{*impl};
  for (;;) {
    if (impl->abandoned) co_return Error("abandoned");
    {
      std::lock_guard lock(lookup->mutex);
      if (lookup->done) break;
    }
    co_await wake.wait(std::nullopt);
  }
  std::lock_guard lock(lookup->mutex);
  if (!lookup->failure.empty())
    co_return Error(lookup->failure).context(fmt::format("{} cannot be found", host));
  co_return std::move(lookup->endpoints);
}

// Opens `socket` for `protocol`, closed on exec. Asio opens its sockets without the flag, and a program
// started meanwhile (the browser that a link opens) would keep the connection to the server.
boost::system::error_code open_closed_on_exec(tcp::socket& socket, const tcp& protocol) {
  boost::system::error_code ec;
  const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) return {errno, boost::system::system_category()};
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return ec;
}

// Tries the addresses in order until one connects, as asio::async_connect does, each with a socket of its
// own opened here.
asio::awaitable<boost::system::error_code> connect_to_one_of(tcp::socket& socket,
                                                             const std::vector<tcp::endpoint>& endpoints) {
  boost::system::error_code ec = asio::error::not_found;
  for (const tcp::endpoint& endpoint : endpoints) {
    boost::system::error_code ignored;
    socket.close(ignored);
    ec = open_closed_on_exec(socket, endpoint.protocol());
    if (ec) continue;
    auto [connect_ec] = co_await socket.async_connect(endpoint, nothrow);
    ec = connect_ec;
    if (!ec) co_return ec;
    // Closed while connecting: the attempt was aborted, not refused.
    if (!socket.is_open()) co_return asio::error::operation_aborted;
  }
  co_return ec;
}

template <class Socket>
asio::awaitable<Result<std::unique_ptr<WebSocket>>> open_over(std::shared_ptr<WsConnect::Impl> impl,
                                                              std::unique_ptr<Socket> socket,
                                                              const WsUrl& url,
                                                              const std::vector<tcp::endpoint>& endpoints) {
  Socket* raw = socket.get();
  impl->abort_socket = [raw] { raw->abort(); };
  struct Clear {
    WsConnect::Impl& impl;
    ~Clear() { impl.abort_socket = nullptr; }
  } clear{*impl};

  const boost::system::error_code connect_ec =
      co_await connect_to_one_of(beast::get_lowest_layer(raw->ws), endpoints);
  if (impl->abandoned) co_return Error("abandoned");
  if (connect_ec) co_return Error(connect_ec.message());
  if constexpr (std::is_same_v<Socket, TlsSocket>) {
    Status prepared = prepare_tls(raw->ws.next_layer(), url);
    if (!prepared.ok()) co_return prepared.error();
    auto [tls_ec] = co_await raw->ws.next_layer().async_handshake(ssl::stream_base::client, nothrow);
    if (impl->abandoned) co_return Error("abandoned");
    if (tls_ec) {
      const std::string why = tls_verify_failure(raw->ws.next_layer());
      if (!why.empty()) co_return Error(why).context(tls_ec.message());
      co_return Error(tls_ec.message());
    }
  }
  auto [ws_ec] = co_await raw->ws.async_handshake(url.host_header, url.target, nothrow);
  if (impl->abandoned) co_return Error("abandoned");
  if (ws_ec) co_return Error(ws_ec.message());
  co_return std::unique_ptr<WebSocket>(std::move(socket));
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<WebSocket>>> WsConnect::run() {
  auto impl = impl_;
  Result<WsUrl> parsed = parse_ws_url(impl->url);
  if (!parsed.ok()) co_return parsed.error();
  const WsUrl& url = *parsed;
  Result<std::vector<tcp::endpoint>> endpoints = co_await look_up(impl, url.host, url.port);
  if (!endpoints.ok()) co_return endpoints.error();
  if (url.secure) {
    co_return co_await open_over(impl, std::make_unique<TlsSocket>(impl->executor, tls_client_context()), url,
                                 endpoints.value());
  }
  co_return co_await open_over(impl, std::make_unique<PlainSocket>(impl->executor), url, endpoints.value());
}

}  // namespace tarnix
