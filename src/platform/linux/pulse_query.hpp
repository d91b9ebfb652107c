#pragma once
// Blocking connections to the sound server, driven by the calling thread, every wait with a deadline; and a
// short-lived one for one round of questions (sources, source-outputs, the server's defaults). One
// connection per call: nothing is shared between threads.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace tarnix::pulse {

// The client name the sound server shows for the program's streams.
inline constexpr const char* CLIENT_NAME = "Velmora";

struct SourceInfo {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
  bool monitor = false;  // the monitor of an output: never a microphone
  std::uint32_t rate = 0;
  std::uint8_t channels = 0;
};

struct SourceOutputInfo {
  std::uint32_t index = 0;
  std::uint32_t source = 0;
  bool corked = false;
  std::optional<std::string> process_id;      // application.process.id as the client gave it
  std::optional<std::string> process_binary;  // application.process.binary: the client's program
};

using SteadyTime = std::chrono::steady_clock::time_point;

// One connection to the sound server, driven by the thread that owns it: no loop thread, no locks. Every
// wait has a deadline.
class Connection {
 public:
  Connection() = default;
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects before `deadline`; the error carries the server's reason.
  Status connect(SteadyTime deadline);
  bool good() const;
  // One turn of the loop, waiting at most `limit` for something to happen; false when the loop failed.
  bool iterate(std::chrono::milliseconds limit);
  // Runs the loop until `done` holds, the connection fails or the deadline passes.
  Status run_until(const std::function<bool()>& done, SteadyTime deadline);
  // Runs `op` until `done` (or the deadline); the operation is cancelled on the way out.
  Status await(pa_operation* op, const std::function<bool()>& done, SteadyTime deadline);
  // The server's reason for the last failure, under `what`.
  Error failure(const char* what) const;
  pa_context* context() const { return context_; }

 private:
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

class Query {
 public:
  // Connects within `limit`; the error carries the server's reason.
  static Result<std::unique_ptr<Query>> connect(std::chrono::milliseconds limit);

  Result<std::vector<SourceInfo>> sources();
  Result<std::optional<SourceInfo>> source_by_name(const std::string& name);
  Result<std::vector<SourceOutputInfo>> source_outputs();
  // The name of the default source, if the server has one.
  Result<std::optional<std::string>> default_source_name();

 private:
  Query() = default;
  // Runs `op` until `done` (or the query limit); the operation is cancelled on the way out.
  Status await(pa_operation* op, const bool& done, const char* asking);

  Connection connection_;
};

// The default time given to one answer.
inline constexpr std::chrono::milliseconds QUERY_LIMIT{2000};

}  // namespace tarnix::pulse
