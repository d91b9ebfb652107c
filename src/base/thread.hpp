#pragma once
// Named threads. Every thread of the program has a name (the full one in log lines, the first 15 bytes for
// the operating system), an owner that stops and joins it, and a body that lets no exception escape.
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"

namespace tarnix {

// The name as the operating system takes it: Linux keeps 15 bytes, cut here at a character boundary.
std::string os_thread_name(std::string_view full_name);

// The full name of the calling thread as given to `NamedThread` or `name_this_thread`; empty for a thread
// that was never named.
const std::string& current_thread_name();

// Names the calling thread (for threads the program did not start itself, such as a pool's).
void name_this_thread(std::string_view full_name);

// Names the process's main thread in log lines only: the system shows a process by its main thread's name
// (ps, top, pgrep), which stays the program's own.
void name_main_thread(std::string_view full_name);

class NamedThread {
 public:
  using Body = std::function<void(std::stop_token)>;

  // Starts `body` on a new thread named `name`. An exception leaving the body is logged (target
  // `tarnix_desktop::app`) and ends the thread.
  static Result<NamedThread> start(std::string name, Body body);

  NamedThread() = default;
  NamedThread(NamedThread&&) noexcept = default;
  NamedThread& operator=(NamedThread&& other) noexcept;
  ~NamedThread();

  const std::string& name() const { return name_; }
  bool joinable() const { return thread_.joinable(); }
  // Asks the body to stop (its stop token); does not wait.
  void request_stop() { thread_.request_stop(); }
  std::stop_source stop_source() { return thread_.get_stop_source(); }
  // Asks the body to stop and waits for it to end (the owner's stop; also done when the handle goes).
  void join();

 private:
  std::string name_;
  std::jthread thread_;
};

}  // namespace tarnix
