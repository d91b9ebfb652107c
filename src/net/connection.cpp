#include "net/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>

#include "base/log.hpp"
#include "core/overload.hpp"
#include "net/session.hpp"
#include "net/tls.hpp"
#include "net/wake.hpp"
#include "net/websocket.hpp"

namespace tarnix {
namespace {

namespace asio = boost::asio;

std::int64_t whole_seconds(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

void post_event(ConnState& state, CoreEvent::Kind kind) {
  // A closed app-event queue drops the event without a word: the app is ending.
  (void)state.events.try_send(CoreEvent{std::move(kind)});
}

std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an unknown failure";
  }
}

// The outcome of one connection attempt, filled by the attempt's own coroutine.
struct AttemptSlot {
  std::optional<Result<std::unique_ptr<WebSocket>>> result;
};

asio::awaitable<void> run_attempt(std::shared_ptr<WsConnect> connect, std::shared_ptr<AttemptSlot> slot,
                                  std::function<void()> done) {
  slot->result.emplace(co_await connect->run());
  done();
}

class ConnectionTask {
 public:
  ConnectionTask(ConnState& state, NetEnv env, asio::any_io_executor executor)
      : state_(state), env_(env), executor_(executor), wake_(executor, env.clock) {
    auto hook = wake_.hook();
    state_.commands.set_wake(hook);
    state_.audio.set_wake(hook);
    state_.pictures.set_wake(hook);
    state_.inbox->set_wake(hook);
  }
  // The inbox is shared with the app: it must not keep this task's wake (and the run time's executor in
  // it) beyond the task, however the task ends.
  ~ConnectionTask() { state_.inbox->set_wake(nullptr); }
  ConnectionTask(const ConnectionTask&) = delete;
  ConnectionTask& operator=(const ConnectionTask&) = delete;

  asio::awaitable<void> run();

 private:
  enum class Attempt { Abandoned, Failed, Open };

  Instant now() const { return env_.clock.now(); }
  asio::awaitable<void> wait_offline(std::optional<Instant> deadline);
  asio::awaitable<Attempt> connect(std::unique_ptr<WebSocket>& socket);
  asio::awaitable<void> retry_wait();
  // One turn of the task's loop; false once the task is to end.
  asio::awaitable<bool> step();

  // One queue branch without a connection; true when it took something.
  bool take_command(bool& was_connect);
  bool take_audio();
  bool take_picture();

  ConnState& state_;
  NetEnv env_;
  asio::any_io_executor executor_;
  Wake wake_;
  Duration retry_delay_ = RETRY_DELAY_FIRST;
  // The generation of the server that the attempt under way, or the open session, belongs to.
  std::uint64_t generation_ = 0;
  // A session is open: its ConnectionOpened was posted and its ConnectionLost is still owed.
  bool session_open_ = false;
  // The last turn failed: the next one waits the retry delay first.
  bool retry_next_ = false;
};

bool ConnectionTask::take_command(bool& was_connect) {
  Recv<ConnCommand> got = state_.commands.try_receive();
  if (got.status == RecvStatus::Item) {
    was_connect = std::holds_alternative<ConnCommand::Connect>(got.item->kind);
    apply_command_offline(state_, std::move(got.item));
    return true;
  }
  if (got.status == RecvStatus::Disconnected) {
    was_connect = false;
    apply_command_offline(state_, std::nullopt);
    return true;
  }
  return false;
}

bool ConnectionTask::take_audio() {
  // A queue whose producers are all gone gives nothing: it is skipped, never a busy loop.
  Recv<AudioPacket> got = state_.audio.try_receive();
  if (!got) return false;
  queue_audio_offline(state_, std::move(*got.item));
  return true;
}

bool ConnectionTask::take_picture() {
  Recv<ClientMessage> got = state_.pictures.try_receive();
  if (!got) return false;
  queue_picture_offline(state_, std::move(*got.item));
  return true;
}

asio::awaitable<void> ConnectionTask::wait_offline(std::optional<Instant> deadline) {
  for (;;) {
    if (state_.closed) co_return;
    if (!deadline && state_.wanted) co_return;
    // One ready branch per turn, looked at from a random start so that no queue is favoured.
    const std::uint64_t start = env_.random.below(4);
    bool handled = false;
    for (std::uint64_t k = 0; k < 4 && !handled; ++k) {
      switch ((start + k) % 4) {
        case 0:
          if (deadline && now() >= *deadline) co_return;
          break;
        case 1: {
          bool was_connect = false;
          if (take_command(was_connect)) {
            handled = true;
            if (deadline && (was_connect || !state_.wanted)) co_return;
          }
          break;
        }
        case 2:
          handled = take_audio();
          break;
        case 3:
          handled = take_picture();
          break;
      }
    }
    if (!handled) co_await wake_.wait(deadline);
  }
}

asio::awaitable<ConnectionTask::Attempt> ConnectionTask::connect(std::unique_ptr<WebSocket>& socket) {
  const std::string url = state_.url;  // SetServer during the attempt counts from the next one
  generation_ = state_.generation;
  const Instant limit = now() + CONNECT_TIMEOUT;
  log_info(LOG_NET, "connecting to {}", url);
  auto connector = std::make_shared<WsConnect>(executor_, url);
  auto slot = std::make_shared<AttemptSlot>();
  asio::co_spawn(executor_, run_attempt(connector, slot, wake_.hook()), asio::detached);
  for (;;) {
    const std::uint64_t start = env_.random.below(5);
    bool handled = false;
    for (std::uint64_t k = 0; k < 5 && !handled; ++k) {
      switch ((start + k) % 5) {
        case 0: {
          bool was_connect = false;
          if (take_command(was_connect)) {
            handled = true;
            if (!state_.wanted || state_.closed) {
              connector->abandon();  // silently: the half-open connection is dropped
              co_return Attempt::Abandoned;
            }
          }
          break;
        }
        case 1:
          handled = take_audio();
          break;
        case 2:
          handled = take_picture();
          break;
        case 3:
          if (slot->result) {
            if (!slot->result->ok()) {
              log_warn(LOG_NET, "cannot connect to {}: {}", url, slot->result->error());
              co_return Attempt::Failed;
            }
            socket = std::move(*slot->result).value();
            co_return Attempt::Open;
          }
          break;
        case 4:
          if (now() >= limit) {
            connector->abandon();
            log_warn(LOG_NET, "connecting to {} took too long", url);
            co_return Attempt::Failed;
          }
          break;
      }
    }
    if (!handled) co_await wake_.wait(limit);
  }
}

asio::awaitable<void> ConnectionTask::retry_wait() {
  // The deadline is taken before the line is written, so that whoever reads the line knows the wait began.
  const Instant deadline = now() + retry_delay_;
  log_info(LOG_NET, "trying again in {} s", whole_seconds(retry_delay_));
  co_await wait_offline(deadline);
  retry_delay_ = std::min(retry_delay_ * 2, RETRY_DELAY_MAX);
}

asio::awaitable<bool> ConnectionTask::step() {
  if (retry_next_) {
    retry_next_ = false;
    if (state_.wanted && !state_.closed) co_await retry_wait();
    co_return true;
  }
  if (state_.closed) {
    log_info(LOG_NET, "the connection is closed");
    co_return false;
  }
  if (!state_.wanted) {
    co_await wait_offline(std::nullopt);
    co_return true;
  }
  std::unique_ptr<WebSocket> socket;
  const Attempt attempt = co_await connect(socket);
  if (attempt == Attempt::Abandoned) co_return true;
  if (attempt == Attempt::Failed) {
    retry_next_ = true;
    co_return true;
  }
  if (generation_ != state_.generation) {
    // The server changed while this attempt was under way: what it opened belongs to the old one.
    log_debug(LOG_NET, "a connection to the server before {} opened late and is dropped", state_.url);
    socket->abort();
    co_return true;
  }
  log_info(LOG_NET, "connected to {}", state_.url);
  const Instant connected_at = now();
  state_.backlog.streaming = false;
  state_.backlog.server_ready = false;
  session_open_ = true;
  post_event(state_, CoreEvent::ConnectionOpened{generation_});
  co_await run_session(std::move(socket), state_, env_, wake_, connected_at, generation_);
  session_open_ = false;
  state_.backlog.streaming = false;
  state_.backlog.server_ready = false;
  post_event(state_, CoreEvent::ConnectionLost{generation_});
  if (now() - connected_at >= STABLE_SESSION) retry_delay_ = RETRY_DELAY_FIRST;
  retry_next_ = true;
  co_return true;
}

asio::awaitable<void> ConnectionTask::run() {
  install_tls_provider();
  retry_delay_ = RETRY_DELAY_FIRST;
  for (;;) {
    // A turn that fails in any way (a session that throws included) is a lost connection: the task
    // goes on with its retry delay. The session has let go of its socket by the time its failure gets here.
    std::exception_ptr failure;
    try {
      if (!co_await step()) break;
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    log_warn(LOG_NET, "the connection failed: {}", failure_text(failure));
    if (session_open_) {
      session_open_ = false;
      state_.backlog.streaming = false;
      state_.backlog.server_ready = false;
      post_event(state_, CoreEvent::ConnectionLost{generation_});
    }
    retry_next_ = true;
  }
  // The record goes: closing the queues wakes any sender still blocked on them.
  state_.commands.close();
  state_.audio.close();
  state_.pictures.close();
  state_.events.reset();
}

}  // namespace

NetEnv NetEnv::system() {
  static SystemRandom random;
  return NetEnv{steady_clock(), random};
}

void apply_command_offline(ConnState& state, std::optional<ConnCommand> command) {
  if (!command) {
    state.closed = true;  // the end of the command queue counts as Close
    return;
  }
  std::visit(Overload{
                 [&](ConnCommand::Connect&) { state.wanted = true; },
                 [&](ConnCommand::Disconnect&) { state.wanted = false; },
                 [&](ConnCommand::Send& send) {
                   log_debug(LOG_NET, "offline: {} not sent (told again once connected)",
                             kind_name(send.message));
                 },
                 [&](ConnCommand::Stream& stream) { (void)backlog_set_streaming(state.backlog, stream.on); },
                 [&](ConnCommand::SetServer& set) {
                   state.url = std::move(set.url);
                   ++state.generation;
                 },
                 [&](ConnCommand::Close&) { state.closed = true; },
             },
             command->kind);
}

void queue_audio_offline(ConnState& state, AudioPacket packet) {
  if (packet.empty()) {
    end_of_audio(state);
    return;
  }
  (void)backlog_push_packet(state.backlog, std::move(packet));  // handed back only while live: dropped
  report_dropped_audio(state);
}

void queue_picture_offline(ConnState& state, ClientMessage message) {
  if (std::holds_alternative<ClientMessage::Ping>(message.kind)) {
    end_of_pictures(state);
    return;
  }
  (void)backlog_offer_message(state.backlog, std::move(message));
}

void end_of_audio(ConnState& state) {
  backlog_drop_audio(state.backlog);
}

void end_of_pictures(ConnState& state) {
  backlog_drop_picture(state.backlog);
}

void report_dropped_audio(ConnState& state) {
  const std::uint64_t dropped = state.backlog.dropped;
  if (dropped == state.reported_drops) return;
  if (state.reported_drops != 0 && dropped - state.reported_drops < DROP_REPORT_STEP) return;
  log_info(LOG_NET, "{} audio frame(s) dropped so far while they could not be sent", dropped);
  state.reported_drops = dropped;
}

asio::awaitable<void> run_connection(ConnState state, NetEnv env) {
  auto executor = co_await asio::this_coro::executor;
  ConnectionTask task(state, env, executor);
  co_await task.run();
}

std::future<void> spawn_connection(asio::any_io_executor executor, ConnState state, NetEnv env) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> future = done->get_future();
  asio::co_spawn(asio::make_strand(executor), run_connection(std::move(state), env),
                 [done](std::exception_ptr failure) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       log_error(LOG_NET, "the connection's task failed: {}", e.what());
                     } catch (...) {
                       log_error(LOG_NET, "the connection's task failed");
                     }
                   }
                   done->set_value();
                 });
  return future;
}

}  // namespace tarnix
