#include "net/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "core/outside_text.hpp"
#include "core/overload.hpp"
#include "net/wire.hpp"

namespace tarnix {
namespace {

namespace asio = boost::asio;

// A tick taken later than this after its time counts as late: the next one comes a full period after it.
constexpr Duration LATE_TICK = std::chrono::milliseconds(5);

// The one reader of the receiving half. It stays at most one item ahead of the session: it puts what it
// read in the slot, signals the session, and reads again only once the session has taken it.
struct ReaderState {
  explicit ReaderState(asio::any_io_executor executor) : taken(executor) {}
  std::optional<WsItem> slot;
  asio::steady_timer taken;  // cancelled when the session takes the slot or stops the reader
  bool stop = false;
  bool finished = false;
};

bool is_final(const WsItem& item) {
  return item.kind != WsItem::Kind::Text && item.kind != WsItem::Kind::Binary;
}

asio::awaitable<void> read_loop(std::shared_ptr<ReaderState> reader, WebSocket& socket,
                                std::function<void()> wake) {
  while (!reader->stop) {
    WsItem item;
    try {
      item = co_await socket.read();
    } catch (const std::exception& e) {
      // Nothing may leave this coroutine unseen: the session waits for its end before the socket goes.
      item.kind = WsItem::Kind::Error;
      item.text = e.what();
    }
    if (reader->stop) break;
    const bool last = is_final(item);
    reader->slot = std::move(item);
    wake();
    if (last) break;
    while (reader->slot && !reader->stop) {
      reader->taken.expires_at(Instant::max());
      co_await reader->taken.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  reader->finished = true;
  wake();
}

class Session {
 public:
  Session(std::unique_ptr<WebSocket> socket, ConnState& state, NetEnv env, Wake& wake,
          asio::any_io_executor executor, Instant started, std::uint64_t& generation)
      : socket_(std::move(socket)),
        state_(state),
        env_(env),
        wake_(wake),
        executor_(executor),
        last_received_(started),
        next_tick_(started + PING_PERIOD),
        generation_(generation),
        reader_(std::make_shared<ReaderState>(executor)) {}

  asio::awaitable<void> run();

 private:
  Instant now() const { return env_.clock.now(); }
  asio::awaitable<void> serve();
  // The reader's item may be taken: anything but a server message, or one for which the app has room.
  bool server_item_ready() const {
    return reader_->slot && (reader_->slot->kind != WsItem::Kind::Text || state_.inbox->has_room());
  }
  asio::awaitable<bool> handle_command(std::optional<ConnCommand> command);
  bool handle_server_frame(WsItem item);
  asio::awaitable<bool> handle_audio(AudioPacket packet);
  asio::awaitable<bool> handle_picture(ClientMessage message);
  asio::awaitable<bool> tick();
  asio::awaitable<bool> send_frame(asio::const_buffer bytes, bool text);
  asio::awaitable<bool> send_client_message(const ClientMessage& message);
  asio::awaitable<void> close_sending_half();
  void post(CoreEvent::Kind kind) { (void)state_.events.try_send(CoreEvent{std::move(kind)}); }
  void post_server_message(ServerMessage message, std::size_t bytes);

  std::unique_ptr<WebSocket> socket_;
  ConnState& state_;
  NetEnv env_;
  Wake& wake_;
  asio::any_io_executor executor_;
  Instant last_received_;
  Instant next_tick_;
  std::uint64_t& generation_;
  std::shared_ptr<ReaderState> reader_;
};

asio::awaitable<void> Session::run() {
  socket_->on_control([this] { last_received_ = now(); });
  asio::co_spawn(executor_, read_loop(reader_, *socket_, wake_.hook()), asio::detached);

  std::exception_ptr failure;
  try {
    co_await serve();
  } catch (...) {
    failure = std::current_exception();
  }

  // Dropping both halves: abort the socket and let the reader see it before the socket goes.
  reader_->stop = true;
  reader_->taken.cancel();
  socket_->abort();
  while (!reader_->finished) co_await wake_.wait(std::nullopt);
  socket_->on_control([] {});
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> Session::serve() {
  // The five sources in their fixed order, one item per turn, handled to the end before the next.
  for (;;) {
    bool go_on = true;
    if (Recv<ConnCommand> command = state_.commands.try_receive(); command.status == RecvStatus::Item) {
      go_on = co_await handle_command(std::move(command.item));
    } else if (command.status == RecvStatus::Disconnected) {
      go_on = co_await handle_command(std::nullopt);
    } else if (server_item_ready()) {
      WsItem item = std::move(*reader_->slot);
      reader_->slot.reset();
      reader_->taken.cancel();
      go_on = handle_server_frame(std::move(item));
    } else if (Recv<AudioPacket> audio = state_.audio.try_receive()) {
      go_on = co_await handle_audio(std::move(*audio.item));
    } else if (Recv<ClientMessage> picture = state_.pictures.try_receive()) {
      go_on = co_await handle_picture(std::move(*picture.item));
    } else if (now() >= next_tick_) {
      go_on = co_await tick();
    } else {
      co_await wake_.wait(next_tick_);
      continue;
    }
    if (!go_on) break;
  }
}

void Session::post_server_message(ServerMessage message, std::size_t bytes) {
  state_.inbox->posted(bytes);
  // A closed queue (the app is ending) drops the message without a word, and takes no room.
  if (state_.events.try_send(CoreEvent{CoreEvent::FromServer{std::move(message), generation_}}) !=
      TrySend::Sent) {
    state_.inbox->withdrawn();
  }
}

asio::awaitable<bool> Session::handle_command(std::optional<ConnCommand> command) {
  if (!command) {
    state_.closed = true;  // the end of the command queue counts as Close
    co_await close_sending_half();
    co_return false;
  }
  if (std::holds_alternative<ConnCommand::Connect>(command->kind)) {
    state_.wanted = true;
    co_return true;
  }
  if (std::holds_alternative<ConnCommand::Disconnect>(command->kind)) {
    state_.wanted = false;
    co_await close_sending_half();
    co_return false;
  }
  if (auto* send = std::get_if<ConnCommand::Send>(&command->kind)) {
    log_debug(LOG_NET, "sending {}", kind_name(send->message));
    co_return co_await send_client_message(send->message);
  }
  if (auto* stream = std::get_if<ConnCommand::Stream>(&command->kind)) {
    std::vector<Outgoing> items = backlog_set_streaming(state_.backlog, stream->on);
    if (!items.empty()) log_debug(LOG_NET, "sending {} item(s) that waited", items.size());
    for (Outgoing& item : items) {
      bool sent = true;
      if (auto* audio = std::get_if<Outgoing::Audio>(&item.kind)) {
        sent = co_await send_frame(asio::buffer(audio->packet), false);
      } else {
        sent = co_await send_client_message(std::get<Outgoing::Message>(item.kind).message);
      }
      if (!sent) co_return false;  // the rest of the batch is lost with the connection
    }
    co_return true;
  }
  if (auto* set = std::get_if<ConnCommand::SetServer>(&command->kind)) {
    ++state_.generation;
    if (set->url == state_.url) {
      generation_ = state_.generation;  // the same server: what it says belongs to the new generation too
      co_return true;
    }
    log_info(LOG_NET, "from now on, {}", set->url);
    state_.url = std::move(set->url);
    co_await close_sending_half();
    co_return false;
  }
  // Close.
  state_.closed = true;
  co_await close_sending_half();
  co_return false;
}

bool Session::handle_server_frame(WsItem item) {
  switch (item.kind) {
    case WsItem::Kind::Text: {
      last_received_ = now();
      std::variant<ServerMessage, std::string> read = read_wire_message(item.data);
      const std::size_t bytes = item.data.size();
      item.data = std::string();  // the text is not kept beside what was read from it
      if (auto* error = std::get_if<std::string>(&read)) {
        log_warn(LOG_NET, "a message from the server could not be read: {}", quote_outside_text(*error));
        return true;
      }
      ServerMessage& message = std::get<ServerMessage>(read);
      if (std::holds_alternative<ServerMessage::Pong>(message.kind)) return true;
      // Set before the app sees the meeting, so that its Stream command finds the server ready.
      if (std::holds_alternative<ServerMessage::Meeting>(message.kind)) state_.backlog.server_ready = true;
      post_server_message(std::move(message), bytes);
      return true;
    }
    case WsItem::Kind::Binary:
      last_received_ = now();
      return true;
    case WsItem::Kind::Close:
      if (item.close_code) {
        log_info(LOG_NET, "the server closed the connection: {} {}", *item.close_code,
                 quote_outside_text(item.text));
      } else {
        log_info(LOG_NET, "the server closed the connection");
      }
      return false;
    case WsItem::Kind::Error:
      log_warn(LOG_NET, "the connection broke: {}", quote_outside_text(item.text));
      return false;
    case WsItem::Kind::TooBig:
      log_warn(LOG_NET, "the server sent a message of more than {} bytes: connecting again",
               INCOMING_MESSAGE_MAX);
      return false;
    case WsItem::Kind::End:
      return false;
  }
  return false;
}

asio::awaitable<bool> Session::handle_audio(AudioPacket packet) {
  if (packet.empty()) {
    end_of_audio(state_);
    co_return true;
  }
  if (std::optional<AudioPacket> live = backlog_push_packet(state_.backlog, std::move(packet))) {
    if (!co_await send_frame(asio::buffer(*live), false)) co_return false;
  }
  report_dropped_audio(state_);
  co_return true;
}

asio::awaitable<bool> Session::handle_picture(ClientMessage message) {
  if (std::holds_alternative<ClientMessage::Ping>(message.kind)) {
    end_of_pictures(state_);  // the picture end mark: never sent
    co_return true;
  }
  if (state_.backlog.streaming) co_return co_await send_client_message(message);
  (void)backlog_offer_message(state_.backlog, std::move(message));
  co_return true;
}

asio::awaitable<bool> Session::tick() {
  const Instant taken = now();
  next_tick_ = taken > next_tick_ + LATE_TICK ? taken + PING_PERIOD : next_tick_ + PING_PERIOD;
  if (taken - last_received_ >= SILENCE_LIMIT) {
    log_warn(LOG_NET, "the server has said nothing for a minute: connecting again");
    co_return false;
  }
  static const ClientMessage PING{ClientMessage::Ping{}};
  co_return co_await send_client_message(PING);
}

asio::awaitable<bool> Session::send_client_message(const ClientMessage& message) {
  std::variant<std::string, std::string> written = write_wire_message(message);
  if (written.index() == 1) {
    log_error(LOG_NET, "{} could not be written: {}", kind_name(message), std::get<1>(written));
    co_return true;
  }
  const std::string& text = std::get<0>(written);
  co_return co_await send_frame(asio::buffer(text), true);
}

asio::awaitable<bool> Session::send_frame(asio::const_buffer bytes, bool text) {
  // A write cut off half-way would leave the stream broken anyway, so the limit aborts the whole socket.
  WebSocket& socket = *socket_;
  Watchdog watchdog(executor_, env_.clock, now() + SEND_TIMEOUT, [&socket] { socket.abort(); });
  const boost::system::error_code ec = co_await socket.write(bytes, text);
  watchdog.stop();
  if (watchdog.fired()) {
    log_warn(LOG_NET, "nothing could be sent for {} s: connecting again",
             std::chrono::duration_cast<std::chrono::seconds>(SEND_TIMEOUT).count());
    co_return false;
  }
  if (ec) {
    log_warn(LOG_NET, "the connection broke while sending: {}", quote_outside_text(ec.message()));
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> Session::close_sending_half() {
  // Whatever comes of the close (done, an error, or the limit) is not looked at.
  WebSocket& socket = *socket_;
  Watchdog watchdog(executor_, env_.clock, now() + CLOSE_TIMEOUT, [&socket] { socket.abort(); });
  co_await socket.close();
  watchdog.stop();
}

}  // namespace

asio::awaitable<void> run_session(std::unique_ptr<WebSocket> socket, ConnState& state, NetEnv env, Wake& wake,
                                  Instant started, std::uint64_t& generation) {
  auto executor = co_await asio::this_coro::executor;
  Session session(std::move(socket), state, env, wake, executor, started, generation);
  co_await session.run();
}

}  // namespace tarnix
