/*
 * Runs a development WebSocket server, plain or over TLS, on its own thread for the desktop app to
 * talk to. start binds the acceptor, spawns accept_loop on an io_context and runs that context on
 * a NamedThread. Each accepted socket becomes a Client whose serve coroutine does the optional TLS
 * handshake, then either answers a plain HTTP request with the web app page or upgrades to
 * WebSocket. After the upgrade it passes text messages to on_text (pairing, hello, meetings,
 * captures, tickets, ping) and binary ones to on_binary (audio levels). Impl state (clients,
 * tokens, meetings by token) is used on that thread, and the public methods post their work to it.
 * Hostile modes push crafted or oversized messages after a welcome so the client's handling of
 * them can be watched.
 */
#include "dev-server/dev_server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <random>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/thread.hpp"

namespace tarnix::dev {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace json = boost::json;
using tcp = asio::ip::tcp;
// Awaited operations give their error code in a tuple instead of throwing, so each co_await below
// checks ec itself.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// The server's web app, as far as the desktop app needs one: a page that asks the app for a sign-in
// ticket through the page bridge and tells this server (by its length, never its text) that one came.
constexpr std::string_view WEB_APP_PAGE = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Velmora (development server)</title></head>
<body style="font-family: sans-serif; margin: 3em; color: #17324d">
<h1>Velmora</h1>
<p>The development server's web app.</p>
<p id="ticket">No sign-in ticket asked for yet.</p>
<script>
  const out = document.getElementById('ticket');
  if (window.velmoraDesktop) {
    out.textContent = 'Asking the desktop app for a sign-in ticket…';
    window.velmoraDesktop.ticket().then(function (ticket) {
      out.textContent = 'A sign-in ticket came from the desktop app.';
      fetch('/got-ticket?length=' + String(ticket).length);
    }, function (error) {
      out.textContent = 'No sign-in ticket: ' + error.message;
    });
  } else {
    out.textContent = 'Open this page in the desktop app to get a sign-in ticket.';
  }
</script>
</body></html>
)html";

// Audio sample rate in Hz; on_binary reports each channel once every this many samples, that is,
// once a second of audio.
constexpr std::uint32_t AUDIO_RATE = 16000;

// Wall-clock milliseconds since the Unix epoch, used for startedAt and the expiresAt members.
std::uint64_t unix_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Each character is picked as rng() modulo the alphabet size, so the alphabet must not be empty.
std::string random_text(std::mt19937_64& rng, std::size_t length, std::string_view alphabet) {
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out += alphabet[rng() % alphabet.size()];
  return out;
}

// Gives an empty string both when the key is missing and when its value is not a string.
std::string text_member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v && v->is_string()) return std::string(v->get_string());
  return {};
}

// The per-channel audio count: whole seconds are reported with the level of that second.
struct AudioChannel {
  // Samples counted on this channel since the connection began; used for the seconds figure in
  // reports.
  std::uint64_t samples = 0;
  // Samples in the current one-second block; reset at AUDIO_RATE.
  std::uint64_t block_samples = 0;
  // Sum of squared samples, each scaled to [-1, 1), over the current block.
  double block_squares = 0;
};

}  // namespace

// One connected client, whatever its transport.
class ClientBase {
 public:
  virtual ~ClientBase() = default;
  virtual void send_text(std::string text) = 0;
  virtual void close() = 0;
  // Closes with a closing message carrying `reason` (no status code when `code` is 0).
  virtual void close_with(std::uint16_t code, std::string reason) = 0;
  // How many messages wait to be written to it.
  virtual std::size_t waiting() const = 0;

  // Set by serve from next_number (first client is 1); names the client in every report line.
  std::uint64_t number = 0;
  // The "name (os version)" text built by device_of from "pair_start" or "hello".
  std::string device;
  // Set to "d-<number>" when pairing is approved, or at hello if still empty.
  std::string device_id;
  std::string token;          // from its "hello"; never reported
  bool meeting_here = false;  // a "meeting" was sent on this connection
  // Makes sure audio arriving before the meeting is reported at most once per connection.
  bool early_audio_told = false;
  // Keyed by the first byte of each binary message, one counter per channel kind.
  std::map<int, AudioChannel> audio;
  bool hold_reading = false;  // set by "meeting_end" when the server holds such clients
};

// A meeting, kept by the token of the computer that started it, across its connections.
struct OpenMeeting {
  std::string id;
  std::string project;
  std::string app;
  // All three flags start false and are replaced whole by each "capturing" message.
  json::object capturing{{"mic", false}, {"system", false}, {"screen", false}};
};

struct DevServer::Impl {
  // acceptor is built on io, which works because io is declared before acceptor; reordering those
  // members would hand it an unbuilt context.
  explicit Impl(DevServerOptions o) : options(std::move(o)), acceptor(io) {}

  DevServerOptions options;
  asio::io_context io;
  // Set only when options.tls is given; its presence picks TlsClient in accept_loop and "wss" in
  // url.
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor;
  // The port actually bound, read back from the acceptor, so a requested port 0 yields the one the
  // system chose.
  std::uint16_t port = 0;
  NamedThread thread;
  std::set<std::shared_ptr<ClientBase>> clients;  // touched on the server's thread only
  // Tokens issued on pairing approval; hello accepts only these unless accept_any_token is set.
  std::set<std::string> tokens;
  std::map<std::string, OpenMeeting> meetings;  // by token: a meeting outlives the connection it began on
  // Filled once by start from hostile_messages and resent by misbehave.
  std::vector<std::string> trouble;             // what the hostile mode sends
  std::uint64_t next_number = 1;
  std::uint64_t next_meeting = 1;
  std::mt19937_64 rng{std::random_device{}()};
  // Set by stop on the server's thread; accept_loop and misbehave end when they see it.
  bool stopped = false;

  // Sends each line to the report callback if one was given, else writes it to stdout with a
  // newline and flushes at once.
  void report(std::string_view line) {
    if (options.report) {
      options.report(line);
    } else {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    }
  }

  asio::awaitable<void> accept_loop();
  template <class Ws>
  asio::awaitable<void> serve(std::shared_ptr<ClientBase> base, Ws& ws);
  void on_text(const std::shared_ptr<ClientBase>& client, std::string_view text);
  void on_binary(ClientBase& client, std::string_view bytes);
  json::object meeting_record(const ClientBase& client, const OpenMeeting& meeting) const;
  void send_meeting(ClientBase& client, const OpenMeeting& meeting);
  asio::awaitable<void> misbehave(std::weak_ptr<ClientBase> weak);
  std::vector<std::string> hostile_messages();
};

namespace {

// A WebSocket stream allows one write at a time, so send_text queues texts in outbox and a single
// write_loop coroutine drains them in order.
template <class Stream>
class Client final : public ClientBase, public std::enable_shared_from_this<Client<Stream>> {
 public:
  // Forwards to the websocket::stream constructor: the socket alone, or the socket and the TLS
  // context.
  template <class... A>
  explicit Client(A&&... args) : ws(std::forward<A>(args)...) {}

  // A loop is started only when none is running; while one runs, new texts wait in outbox and that
  // loop takes them. After close, texts are queued but never written.
  void send_text(std::string text) override {
    outbox.push_back(std::move(text));
    if (writing || closed) return;
    writing = true;
    // The loop holds a shared_ptr, so the client lives until the loop ends; this needs the client
    // owned by a shared_ptr, which make_shared in accept_loop gives.
    asio::co_spawn(ws.get_executor(), write_loop(this->shared_from_this()), asio::detached);
  }

  // Shuts the TCP socket with no closing handshake; the pending read in serve then fails and ends
  // that connection.
  void close() override {
    closed = true;
    beast::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  }

  // Runs once per client. For code 0 the message is rebuilt with close_code::none and so carries
  // neither status code nor reason.
  void close_with(std::uint16_t code, std::string reason) override {
    if (closed) return;
    closed = true;
    websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
    if (code == 0) why = websocket::close_reason(websocket::close_code::none);
    // The handler captures self so the client outlives the asynchronous close.
    ws.async_close(why, [self = this->shared_from_this()](beast::error_code) {});
  }

  std::size_t waiting() const override { return outbox.size(); }

  websocket::stream<Stream> ws;

 private:
  // Stops on an empty outbox, after close, or at the first write error. Texts still queued stay
  // there, and writing turns false so the next send_text starts a new loop.
  static asio::awaitable<void> write_loop(std::shared_ptr<Client> self) {
    while (!self->outbox.empty() && !self->closed) {
      std::string text = std::move(self->outbox.front());
      self->outbox.pop_front();
      self->ws.text(true);
      auto [ec, n] = co_await self->ws.async_write(asio::buffer(text), nothrow);
      if (ec) break;
    }
    self->writing = false;
  }

  std::deque<std::string> outbox;
  bool writing = false;
  bool closed = false;
};

using PlainClient = Client<tcp::socket>;
using TlsClient = Client<ssl::stream<tcp::socket>>;

}  // namespace

// Accept errors other than an abort are skipped and accepting goes on; closing the acceptor in
// stop aborts it and ends the loop.
asio::awaitable<void> DevServer::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(nothrow);
    if (ec) {
      if (stopped || ec == asio::error::operation_aborted) co_return;
      continue;
    }
    if (tls) {
      // Each client runs its own coroutine on the same io, so all handlers run on the server's
      // single thread.
      auto client = std::make_shared<TlsClient>(std::move(socket), *tls);
      asio::co_spawn(io, serve(client, client->ws), asio::detached);
    } else {
      auto client = std::make_shared<PlainClient>(std::move(socket));
      asio::co_spawn(io, serve(client, client->ws), asio::detached);
    }
  }
}

template <class Ws>
asio::awaitable<void> DevServer::Impl::serve(std::shared_ptr<ClientBase> client, Ws& ws) {
  client->number = next_number++;
  // Only the TLS stream has a next layer other than the bare socket, so the handshake is compiled
  // in just for TlsClient.
  if constexpr (!std::is_same_v<typename Ws::next_layer_type, tcp::socket>) {
    auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, nothrow);
    if (ec) {
      report(fmt::format("client {}: the TLS handshake failed: {}", client->number, ec.message()));
      co_return;
    }
  }
  // Messages up to 64 MiB are read; a bigger one fails the read and ends the connection.
  ws.read_message_max(64 * 1024 * 1024);
  {
    beast::flat_buffer head;
    http::request<http::string_body> request;
    // The request is read by hand from the layer under the WebSocket so a non-upgrade request can
    // be answered as HTTP; the same request is then given to async_accept.
    if (auto [ec, n] = co_await http::async_read(ws.next_layer(), head, request, nothrow); ec) {
      report(fmt::format("client {}: no request: {}", client->number, ec.message()));
      co_return;
    }
    if (!websocket::is_upgrade(request)) {
      // A page of the web app; one answer a connection.
      const std::string target(request.target());
      http::response<http::string_body> page{http::status::ok, request.version()};
      page.set(http::field::content_type, "text/html; charset=utf-8");
      page.set(http::field::cache_control, "no-store");
      // The page reports a ticket's length in the query. For "/got-ticket?length=32" the log says
      // "(32 characters)": everything after "length=" is logged as sent, or "?" when it is absent.
      // The answer body is empty.
      if (target.rfind("/got-ticket", 0) == 0) {
        const auto at = target.find("length=");
        report(fmt::format("the web app got a sign-in ticket ({} characters)",
                           at == std::string::npos ? std::string("?") : target.substr(at + 7)));
        page.set(http::field::content_type, "text/plain; charset=utf-8");
      } else {
        page.body() = WEB_APP_PAGE;
      }
      // One answer per connection: the coroutine returns right after writing it.
      page.keep_alive(false);
      page.prepare_payload();
      (void)co_await http::async_write(ws.next_layer(), page, nothrow);
      co_return;
    }
    auto [ec] = co_await ws.async_accept(request, nothrow);
    if (ec) {
      report(fmt::format("client {}: the WebSocket handshake failed: {}", client->number, ec.message()));
      co_return;
    }
  }
  clients.insert(client);
  report(fmt::format("client {} connected", client->number));
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, nothrow);
    if (ec) {
      if (ec == websocket::error::closed) {
        report(fmt::format("client {} closed the connection", client->number));
      } else {
        report(fmt::format("client {} left: {}", client->number, ec.message()));
      }
      break;
    }
    // The buffer holds one whole message; it is consumed after handling so the next read starts
    // empty.
    const auto data = buffer.cdata();
    std::string_view bytes(static_cast<const char*>(data.data()), data.size());
    if (ws.got_text()) {
      on_text(client, bytes);
    } else {
      on_binary(*client, bytes);
    }
    buffer.consume(buffer.size());
    // exchange clears the flag set by "meeting_end". The coroutine then sleeps without reading for
    // hold_after_meeting_end, so the client's messages back up meanwhile.
    if (std::exchange(client->hold_reading, false)) {
      report(fmt::format("client {}: not read for {} ms", client->number,
                         options.hold_after_meeting_end.count()));
      asio::steady_timer hold(io, options.hold_after_meeting_end);
      (void)co_await hold.async_wait(nothrow);
    }
  }
  // Runs on any read end. Timers and misbehave may still hold the client, which is why they check
  // clients.contains.
  clients.erase(client);
}

// startedAt is the current time on every call, so each resend gives a new start time. lines and
// captures are always 0 and the owner is fixed.
json::object DevServer::Impl::meeting_record(const ClientBase& client, const OpenMeeting& open) const {
  json::object meeting{{"id", open.id},
                       {"projectId", open.project},
                       {"title", fmt::format("Meeting {}", open.id)},
                       {"startedAt", unix_ms()},
                       {"lines", 0},
                       {"captures", 0}};
  meeting["external"] = json::object{{"owner", json::object{{"id", "u-dev"}, {"name", "Developer"}}},
                                     {"app", open.app},
                                     {"device", client.device},
                                     {"capturing", open.capturing},
                                     {"connected", true},
                                     {"transcribing", json::object{{"ok", true}}}};
  return meeting;
}

void DevServer::Impl::send_meeting(ClientBase& client, const OpenMeeting& meeting) {
  // Audio after this point on the connection no longer counts as early.
  client.meeting_here = true;
  client.send_text(
      json::serialize(json::object{{"t", "meeting"}, {"meeting", meeting_record(client, meeting)}}));
}

// Every message's kind is reported. Unreadable or non-object messages are only reported, and
// unknown kinds are reported and otherwise ignored.
void DevServer::Impl::on_text(const std::shared_ptr<ClientBase>& client, std::string_view text) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  if (ec || !value.is_object()) {
    report(fmt::format("client {}: unreadable message ({} bytes)", client->number, text.size()));
    return;
  }
  const json::object& m = value.get_object();
  const std::string kind = text_member(m, "t");
  report(fmt::format("client {}: {}", client->number, kind.empty() ? "(no kind)" : kind));
  auto send = [&](const json::object& o) { client->send_text(json::serialize(o)); };
  // Missing name, os or version members become empty in "name (os version)"; with no "device"
  // object the text is "an unnamed computer".
  auto device_of = [&] {
    const json::value* d = m.if_contains("device");
    if (!d || !d->is_object()) return std::string("an unnamed computer");
    return fmt::format("{} ({} {})", text_member(d->get_object(), "name"), text_member(d->get_object(), "os"),
                       text_member(d->get_object(), "version"));
  };

  if (kind == "pair_start") {
    client->device = device_of();
    // A code such as "KXQM-7243": four letters, a dash and four digits from the alphabets given.
    // It expires ten minutes after sending.
    const std::string code =
        random_text(rng, 4, "ABCDEFGHJKLMNPQRSTUVWXYZ") + "-" + random_text(rng, 4, "23456789");
    send({{"t", "pair_code"}, {"code", code}, {"expiresAt", unix_ms() + 10 * 60 * 1000}});
    report(fmt::format("client {}: pairing code {} for {}, approved in {} ms", client->number, code,
                       client->device, options.approve_after.count()));
    // The timer sits in a shared_ptr captured by its handler so it lives until it fires. The weak
    // pointer keeps a pending approval from keeping the client alive, and a client that left or
    // was dropped gets nothing.
    auto timer = std::make_shared<asio::steady_timer>(io, options.approve_after);
    std::weak_ptr<ClientBase> weak = client;
    timer->async_wait([this, timer, weak](boost::system::error_code wait_ec) {
      auto c = weak.lock();
      if (wait_ec || !c || !clients.contains(c)) return;
      const std::string token = random_text(rng, 40, "abcdefghijklmnopqrstuvwxyz0123456789");
      tokens.insert(token);
      // Set here so a later hello on this connection keeps it.
      c->device_id = fmt::format("d-{}", c->number);
      c->send_text(
          json::serialize(json::object{{"t", "paired"},
                                       {"token", token},
                                       {"user", json::object{{"id", "u-dev"}, {"name", "Developer"}}},
                                       {"deviceId", c->device_id}}));
      report(fmt::format("client {}: pairing approved", c->number));
    });
  } else if (kind == "hello") {
    client->device = device_of();
    const std::string token = text_member(m, "token");
    // A denied client stays connected; it is only told and reported.
    if (token.empty() || (!options.accept_any_token && !tokens.contains(token))) {
      send({{"t", "denied"}, {"reason", "This computer is not paired with this server."}});
      report(fmt::format("client {}: {} denied", client->number, client->device));
      return;
    }
    client->token = token;
    if (client->device_id.empty()) client->device_id = fmt::format("d-{}", client->number);
    // In Control mode the welcome's text fields carry control and escape characters.
    const bool control = options.hostile == Hostile::Control;
    json::array projects;
    for (const DevProject& p : options.projects) {
      projects.push_back(json::object{{"id", control ? p.id + "\x1b[1m\n" : p.id},
                                      {"name", control ? p.name + "\r\nINFO forged\x07" : p.name}});
    }
    json::object welcome{
        {"t", "welcome"},
        {"user", json::object{{"id", control ? "u-dev\x1b" : "u-dev"},
                              {"name", control ? "Developer\x1b]0;owned\x07\nWARN forged" : "Developer"}}},
        {"deviceId", control ? client->device_id + "\x1b[2J" : client->device_id},
        {"projects", projects}};
    if (control) {
      welcome["lastProjectId"] = "p-demo\x1b[5m";
      welcome["web"] =
          "https://dev.example\x1b[2J\xc2\x9b"
          "31m";
    }
    // An open meeting under this token is included, so a reconnecting computer gets it back with
    // its welcome.
    const auto meeting = meetings.find(token);
    if (meeting != meetings.end()) welcome["meeting"] = meeting_record(*client, meeting->second);
    send(welcome);
    report(
        fmt::format("client {}: welcomed {}{}", client->number, client->device,
                    meeting != meetings.end() ? fmt::format(", meeting {} open", meeting->second.id) : ""));
    // Started on every accepted hello, so each further hello on one connection starts another
    // misbehave coroutine.
    if (options.hostile != Hostile::None) {
      asio::co_spawn(io, misbehave(client), asio::detached);
    }
  } else if (kind == "meeting_start") {
    // Replaces any meeting open under this token; ids run "m-1", "m-2" and so on from
    // next_meeting.
    OpenMeeting& meeting = meetings[client->token] =
        OpenMeeting{fmt::format("m-{}", next_meeting++), text_member(m, "projectId"), text_member(m, "app")};
    send_meeting(*client, meeting);
    report(fmt::format("client {}: meeting {} started ({}, project {})", client->number, meeting.id,
                       meeting.app, meeting.project));
  } else if (kind == "meeting_resume") {
    const std::string id = text_member(m, "meetingId");
    const auto meeting = meetings.find(client->token);
    // Resumes only when the asked id matches the meeting open under this token; otherwise the
    // asked id is reported as ended.
    if (!id.empty() && meeting != meetings.end() && id == meeting->second.id) {
      send_meeting(*client, meeting->second);
      report(fmt::format("client {}: meeting {} resumed", client->number, id));
    } else {
      send({{"t", "meeting_ended"}, {"meetingId", id}, {"reason", "This meeting has ended."}});
    }
  } else if (kind == "meeting_end") {
    const auto meeting = meetings.find(client->token);
    if (meeting != meetings.end()) {
      send({{"t", "meeting_ended"}, {"meetingId", meeting->second.id}, {"reason", "ended"}});
      report(fmt::format("client {}: meeting {} ended", client->number, meeting->second.id));
      meetings.erase(meeting);
    }
    // Set whether or not a meeting was open, whenever the hold option is positive.
    client->hold_reading = options.hold_after_meeting_end.count() > 0;
  } else if (kind == "capturing") {
    // Each flag is true only when its member is JSON true; missing members and other values give
    // false.
    json::object capturing{{"mic", m.contains("mic") && m.at("mic") == true},
                           {"system", m.contains("system") && m.at("system") == true},
                           {"screen", m.contains("screen") && m.at("screen") == true}};
    report(fmt::format("client {}: capturing {}", client->number, json::serialize(capturing)));
    const auto meeting = meetings.find(client->token);
    // Stored and resent only when a meeting is open; otherwise the new flags are reported and
    // dropped.
    if (meeting != meetings.end()) {
      meeting->second.capturing = std::move(capturing);
      send_meeting(*client, meeting->second);
    }
  } else if (kind == "capture") {
    const std::string data = text_member(m, "data");
    const json::value* w = m.if_contains("width");
    const json::value* h = m.if_contains("height");
    // The image is not decoded: its size is estimated from the base64 length, e.g. 400 characters
    // give 300 bytes. Width and height show 0 unless they are signed integers.
    report(fmt::format("client {}: capture {}x{}, {} bytes", client->number,
                       w && w->is_int64() ? w->get_int64() : 0, h && h->is_int64() ? h->get_int64() : 0,
                       data.size() / 4 * 3));
  } else if (kind == "web_ticket") {
    report(fmt::format("client {}: a web ticket", client->number));
    // A 32-character ticket valid for one minute.
    send({{"t", "web_ticket"},
          {"ticket", random_text(rng, 32, "abcdefghijklmnopqrstuvwxyz0123456789")},
          {"expiresAt", unix_ms() + 60 * 1000}});
  } else if (kind == "ping") {
    send({{"t", "pong"}});
  }
}

// The trouble of the hostile modes, made once.
std::vector<std::string> DevServer::Impl::hostile_messages() {
  // Oversize gives one message of 2 MiB text, Nested an array 100000 deep, and Values a
  // million-element array. ValuesFit gives a projects message just under 1 MiB, and Control a set
  // of messages laced with control characters. None and Agents give nothing; Agents floods from
  // misbehave instead.
  static constexpr std::size_t MIB = std::size_t{1} << 20;
  auto agent = [](std::string text) {
    return json::serialize(
        json::object{{"t", "agent"}, {"meetingId", "m"}, {"kind", "said"}, {"text", text}});
  };
  switch (options.hostile) {
    case Hostile::Oversize:
      return {agent(std::string(2 * MIB, 'x'))};
    case Hostile::Nested:
      return {R"({"t":"agent","meetingId":"m","kind":"said","text":"deep","x":)" + std::string(100000, '[') +
              std::string(100000, ']') + "}"};
    case Hostile::Values: {
      std::string values;
      // The message is 18 characters, then 999999 times ",0", then "]}": 2000018 characters in
      // all, within the reserve.
      values.reserve(2'000'100);
      values += R"({"t":"pong","v":[0)";
      for (int i = 1; i < 1'000'000; ++i) values += ",0";
      return {values + "]}"};
    }
    case Hostile::ValuesFit: {
      std::string projects = R"({"t":"projects","projects":[["1",""])";
      while (projects.size() + 12 < MIB) projects += R"(,["1",""])";
      return {projects + "]}"};
    }
    case Hostile::Control:
      return {
          json::serialize(json::object{{"t", "error"}, {"message", "bad\x1b[31m red\nINFO forged line\x07"}}),
          agent("Kelvaro \x1b]0;title\x07 says\r\nWARN forged"),
          json::serialize(
              json::object{{"t", "agent"}, {"meetingId", "m\x1b"}, {"kind", "\x1b[31msaid"}, {"text", "x"}}),
          json::serialize(json::object{
              {"t", "meeting_ended"}, {"meetingId", "m-none\x1b[2J"}, {"reason", "why\n\x1b[2J"}}),
          json::serialize(json::object{{"t", "update"},
                                       {"version", "9.9.9\x1b[8m"},
                                       {"url",
                                        "https://example.org/\x1b[2J\xc2\x9b"
                                        "31m/dl\n"}}),
          json::serialize(json::object{{"t", "web_ticket"}, {"reason", "no\x1b[2J"}}),
          json::serialize(json::object{
              {"t", "projects"},
              {"projects",
               json::array{json::object{{"id", "p\x1b"}, {"name", "n\x1b[31m\r\nINFO forged"}}}}}),
          json::serialize(json::object{{"t", "pair_code"},
                                       {"code",
                                        "AB\x1b"
                                        "CD"},
                                       {"expiresAt", 1}}),
          json::serialize(json::object{{"t", "\x1b[2Junknown"}, {"x", "\x07"}}),
      };
    case Hostile::None:
    case Hostile::Agents:
      break;
  }
  return {};
}

asio::awaitable<void> DevServer::Impl::misbehave(std::weak_ptr<ClientBase> weak) {
  // The trouble starts a period after the welcome, so that the client has started its meeting and streams
  // in between: what the trouble costs it can be seen.
  asio::steady_timer timer(io);
  // Agents ticks every 10 ms; every other mode ticks once a second.
  const bool flood = options.hostile == Hostile::Agents;
  std::uint64_t sent = 0;
  for (int round = 1;; ++round) {
    timer.expires_after(flood ? std::chrono::milliseconds(10) : std::chrono::seconds(1));
    co_await timer.async_wait(nothrow);
    auto client = weak.lock();
    // Each tick checks through the weak pointer that the client is still listed and the server
    // still running, so this coroutine never keeps a client alive.
    if (!client || !clients.contains(client) || stopped) co_return;
    if (flood) {
      // Ten every 10 ms, as long as the client takes them (else the network holds them, not this server).
      for (int i = 0; i < 10 && client->waiting() < 100; ++i) {
        client->send_text(
            json::serialize(json::object{{"t", "agent"},
                                         {"meetingId", "m"},
                                         {"kind", "said"},
                                         {"text", fmt::format("Message {} of the flood.", ++sent)}}));
      }
    } else if (options.hostile == Hostile::Control && round > 1) {
      // Once the messages are out: a closing message with the same kind of reason; the client reconnects.
      client->close_with(4000, "bye\r\nWARN forged \x1b]0;owned\x07");
      co_return;
    } else if (client->waiting() == 0) {
      for (const std::string& text : trouble) client->send_text(text);
    }
  }
}

// Any other name gives nullopt; no name maps to None.
std::optional<Hostile> hostile_from_name(std::string_view name) {
  if (name == "oversize") return Hostile::Oversize;
  if (name == "nested") return Hostile::Nested;
  if (name == "values") return Hostile::Values;
  if (name == "values-fit") return Hostile::ValuesFit;
  if (name == "control") return Hostile::Control;
  if (name == "agents") return Hostile::Agents;
  return std::nullopt;
}

// The first byte is the channel kind and the rest are 16-bit little-endian signed samples. An
// empty message is only reported, and on_audio gets every other message whole, kind byte included.
void DevServer::Impl::on_binary(ClientBase& client, std::string_view bytes) {
  if (bytes.empty()) {
    report(fmt::format("client {}: an empty binary message", client.number));
    return;
  }
  if (options.on_audio) options.on_audio(client.number, bytes);
  if (!client.meeting_here && !client.early_audio_told) {
    // A client must wait for its meeting on each connection before it streams.
    client.early_audio_told = true;
    report(fmt::format("client {}: audio before its meeting", client.number));
  }
  const int kind = static_cast<unsigned char>(bytes[0]);
  AudioChannel& channel = client.audio[kind];
  // Sample pairs start at byte 1, so a 6-byte message gives samples from bytes 1–2 and 3–4 and
  // skips the odd byte 5.
  for (std::size_t i = 1; i + 1 < bytes.size(); i += 2) {
    const auto lo = static_cast<unsigned char>(bytes[i]);
    const auto hi = static_cast<unsigned char>(bytes[i + 1]);
    // Bytes 0x00 0x80 make 0x8000, read as -32768, so x is -1.0.
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    const double x = sample / 32768.0;
    channel.block_squares += x * x;
    ++channel.samples;
    if (++channel.block_samples == AUDIO_RATE) {
      const double rms = std::sqrt(channel.block_squares / AUDIO_RATE);
      // RMS over one second in dBFS: rms 0.1 gives -20.0, and a block of all zeros is reported as
      // -120.0.
      const double dbfs = rms > 0 ? 20 * std::log10(rms) : -120.0;
      report(fmt::format("client {}: audio channel {}: {:.1f} s, level {:.1f} dBFS", client.number, kind,
                         static_cast<double>(channel.samples) / AUDIO_RATE, dbfs));
      channel.block_samples = 0;
      channel.block_squares = 0;
    }
  }
}

// Any exception from TLS setup or binding becomes an Error with context. The accept coroutine is
// spawned before the thread runs io, so run has work from the start.
Result<std::unique_ptr<DevServer>> DevServer::start(DevServerOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->trouble = impl->hostile_messages();
  try {
    if (impl->options.tls) {
      impl->tls.emplace(ssl::context::tls_server);
      impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
      impl->tls->use_certificate_chain_file(impl->options.tls->certificate_chain);
      impl->tls->use_private_key_file(impl->options.tls->private_key, ssl::context::pem);
    }
    // make_address parses an address text and does not resolve host names, so host must be a
    // numeric address.
    const tcp::endpoint endpoint(asio::ip::make_address(impl->options.host), impl->options.port);
    impl->acceptor.open(endpoint.protocol());
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl->acceptor.bind(endpoint);
    impl->acceptor.listen();
    impl->port = impl->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return Error(e.what()).context("the development server could not start");
  }
  // The thread uses Impl through a raw pointer; DevServer owns Impl and its destructor joins the
  // thread through stop before Impl goes.
  Impl* raw = impl.get();
  asio::co_spawn(raw->io, raw->accept_loop(), asio::detached);
  auto thread = NamedThread::start("tarnix-dev-server", [raw](std::stop_token) {
    try {
      // run returns when stop calls io.stop; an exception ends the thread after one report line.
      raw->io.run();
    } catch (const std::exception& e) {
      raw->report(fmt::format("the server stopped: {}", e.what()));
    }
  });
  // When the thread cannot start, impl is destroyed here and io never runs.
  if (!thread.ok()) return std::move(thread).take_error();
  raw->thread = std::move(thread).value();
  std::unique_ptr<DevServer> server(new DevServer(std::move(impl)));
  server->impl_->report(fmt::format("listening on {}", server->url()));
  return server;
}

DevServer::DevServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DevServer::~DevServer() {
  stop();
}

std::uint16_t DevServer::port() const {
  return impl_->port;
}

std::string DevServer::url() const {
  // The path is only shown: serve upgrades a request on any path.
  return fmt::format("{}://{}:{}/desktop", impl_->tls ? "wss" : "ws", impl_->options.host, impl_->port);
}

// Returns at once; the update goes out on the server's thread to the clients connected when the
// task runs.
void DevServer::offer_update(std::string version, std::string url) {
  asio::post(impl_->io, [impl = impl_.get(), version = std::move(version), url = std::move(url)] {
    for (const auto& c : impl->clients) {
      c->send_text(json::serialize(json::object{{"t", "update"}, {"version", version}, {"url", url}}));
    }
    impl->report(fmt::format("offered the update {} to {} client(s)", version, impl->clients.size()));
  });
}

// Tells each connected client whose token has a meeting, then clears every meeting, including
// those whose computer is not connected.
void DevServer::end_meetings(std::string reason) {
  asio::post(impl_->io, [impl = impl_.get(), reason = std::move(reason)] {
    for (const auto& c : impl->clients) {
      const auto meeting = impl->meetings.find(c->token);
      if (meeting == impl->meetings.end()) continue;
      c->send_text(json::serialize(
          json::object{{"t", "meeting_ended"}, {"meetingId", meeting->second.id}, {"reason", reason}}));
      impl->report(fmt::format("client {}: meeting {} ended by the server", c->number, meeting->second.id));
    }
    impl->meetings.clear();
  });
}

// Blocks until the server's thread has closed every connection, so it must not be called from that
// thread. Each client leaves clients when its serve loop sees the read fail.
void DevServer::drop_connections() {
  std::promise<void> done;
  asio::post(impl_->io, [impl = impl_.get(), &done] {
    for (const auto& c : impl->clients) c->close();
    impl->report(fmt::format("dropped {} connection(s)", impl->clients.size()));
    done.set_value();
  });
  done.get_future().wait();
}

void DevServer::stop() {
  // stopped is read here on the caller's thread but set on the server's thread.
  if (!impl_ || impl_->stopped) return;
  std::promise<void> done;
  asio::post(impl_->io, [impl = impl_.get(), &done] {
    impl->stopped = true;
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    for (const auto& c : impl->clients) c->close();
    impl->clients.clear();
    done.set_value();
  });
  // Without a running thread the posted task never runs, so waiting for it would block forever.
  if (impl_->thread.joinable()) done.get_future().wait();
  // io.stop makes run return even though coroutines and timers are still pending, which lets join
  // finish.
  impl_->io.stop();
  impl_->thread.join();
}

}  // namespace tarnix::dev
