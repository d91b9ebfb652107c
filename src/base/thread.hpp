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

// Threads that nobody joins (blocking jobs, name lookups, links being opened, questions waiting for the
// user) or that may be left to end on their own (the capture's) may still run when their owner is gone and
// the program ends. Each holds one of these for as long as it or anything it captured exists: the run time
// then keeps what such a thread may still touch, and the process ends without running its static
// destructors under it.
class DetachedWork {
 public:
  DetachedWork();
  ~DetachedWork();
  DetachedWork(DetachedWork&& other) noexcept;
  DetachedWork(const DetachedWork&) = delete;
  DetachedWork& operator=(const DetachedWork&) = delete;
  DetachedWork& operator=(DetachedWork&&) = delete;

 private:
  bool counted_ = true;
};

// How many threads nobody joins run now.
int detached_work_running();

// Starts `body` on a thread nobody joins, counted as detached work until the body and everything it
// captured are gone. An empty `name` leaves the thread unnamed. An exception leaving the body is logged
// and ends the thread. Fails only when no thread can be started.
Status start_detached_thread(std::string name, std::function<void()> body);

}  // namespace tarnix
