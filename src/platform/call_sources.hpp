#pragma once
// What call detection needs of the system: who records from a microphone, the processes, and the
// top-level windows.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

namespace tarnix {

struct ProcessEntry {
  std::string exe;  // the executable's file name (valid UTF-8)
  std::uint32_t parent = 0;
};

using ProcessSnapshot = std::unordered_map<std::uint32_t, ProcessEntry>;

using WindowHandle = std::uint64_t;

struct WindowInfo {
  std::string title;  // untrimmed, valid UTF-8
  WindowHandle handle = 0;
  std::uint64_t area = 0;
  std::uint32_t pid = 0;
  bool minimized = false;
};

class SessionSource {
 public:
  virtual ~SessionSource() = default;
  // The processes that record from a microphone now, each once, in the order met. A microphone that
  // cannot be asked is told to `endpoint_failed` (its index) and skipped.
  virtual Result<std::vector<std::uint32_t>> active_capture_pids(
      const std::function<void(std::size_t, const Error&)>& endpoint_failed) = 0;
};

class ProcessSource {
 public:
  virtual ~ProcessSource() = default;
  virtual Result<ProcessSnapshot> snapshot() = 0;
  // The executable's file name of one process, for a process the snapshot missed.
  virtual std::optional<std::string> image_name(std::uint32_t pid) = 0;
  // When the process started, in a unit comparable between processes; none when unreadable.
  virtual std::optional<std::uint64_t> creation_time(std::uint32_t pid) = 0;
  virtual std::uint32_t own_pid() = 0;
};

class WindowSource {
 public:
  virtual ~WindowSource() = default;
  // The visible top-level windows with a title and an owner, top of the stacking order first; empty
  // when the windows cannot be read.
  virtual std::vector<WindowInfo> list_windows() = 0;
};

}  // namespace tarnix
