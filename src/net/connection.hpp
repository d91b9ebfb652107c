#pragma once
// The connection task: the one long-lived task that holds the WebSocket connection to the current server.
// It takes commands from the app, audio packets and picture messages from the capture side, and posts what
// happens as core events. Every log line has the target `tarnix_desktop::net`.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/queue_sizes.hpp"
#include "core/audio.hpp"
#include "core/client_message.hpp"
#include "core/send_backlog.hpp"
#include "core/state.hpp"
#include "net/conn_command.hpp"
#include "net/server_inbox.hpp"

namespace tarnix {

using namespace std::chrono_literals;

inline constexpr Duration CONNECT_TIMEOUT = 15s;
inline constexpr Duration RETRY_DELAY_FIRST = 1s;
inline constexpr Duration RETRY_DELAY_MAX = 15s;
inline constexpr Duration STABLE_SESSION = 30s;
inline constexpr std::uint64_t DROP_REPORT_STEP = 100;

// The task's record, owned by the task alone.
struct ConnState {
  std::string url;                 // the server's WebSocket address; empty when there is no account
  SendBacklog backlog;             // what waits until the stream is live, across reconnections
  Receiver<ConnCommand> commands;  // unbounded
  Receiver<AudioPacket> audio;     // bounded, AUDIO_QUEUE_CAPACITY; an empty packet is the end-of-audio mark
  Receiver<ClientMessage> pictures;  // bounded, PICTURE_QUEUE_CAPACITY; a "ping" is the picture end mark
  Sender<CoreEvent> events;
  std::uint64_t reported_drops = 0;
  bool wanted = false;
  bool closed = false;
  // One more at every SetServer; the events of a session carry the generation its server had.
  std::uint64_t generation = 0;
  // The room the server's messages have in the app's queue; shared with the app, which gives it back.
  std::shared_ptr<ServerInbox> inbox = std::make_shared<ServerInbox>();
};

// What the task needs beside its record: the clock its limits run on, and the chance that picks which ready
// queue is looked at first while offline. Both must outlive the task.
struct NetEnv {
  const Clock& clock;
  Random& random;
  // The real clock and a process-wide random source.
  static NetEnv system();
};

// The task's body; returns once `closed` was set, after closing its queues.
boost::asio::awaitable<void> run_connection(ConnState state, NetEnv env);

// Starts the task on its own strand of `executor`. The future becomes ready when the task has ended (the
// app waits for it, with a limit, at quit).
std::future<void> spawn_connection(boost::asio::any_io_executor executor, ConnState state, NetEnv env);

// The rules without a connection.
void apply_command_offline(ConnState& state, std::optional<ConnCommand> command);
void queue_audio_offline(ConnState& state, AudioPacket packet);
void queue_picture_offline(ConnState& state, ClientMessage message);
// The capture's end marks, offline and live alike. Each drops only what came before it on its own queue
// (the audio or the picture of the listen session that ended), never what a later session queued on the
// other one.
void end_of_audio(ConnState& state);
void end_of_pictures(ConnState& state);
// Logs the count of dropped audio at the first drop and then every DROP_REPORT_STEP more.
void report_dropped_audio(ConnState& state);

}  // namespace tarnix
