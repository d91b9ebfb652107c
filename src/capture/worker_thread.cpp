/*
 * Implements WorkerThread's join, detach and move assignment; run_named names the thread and
 * records an exception in the shared flag that join reads after the thread ends.
 */
#include "capture/worker_thread.hpp"

#include "base/thread.hpp"

namespace tarnix {

void WorkerThread::run_named(const std::string& name, std::atomic<bool>& panicked,
                             const std::function<void()>& body) {
  name_this_thread(name);
  try {
    body();
  } catch (...) {
    // The exception is swallowed here; only the flag records it.
    panicked.store(true);
  }
}

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
  if (this != &other) {
    // The current thread is joined first, since assigning over a joinable std::thread would
    // terminate the program.
    join();
    thread_ = std::move(other.thread_);
    panicked_ = std::move(other.panicked_);
  }
  return *this;
}

WorkerThread::~WorkerThread() {
  join();
}

bool WorkerThread::join() {
  if (!thread_.joinable()) return false;
  if (is_current()) {
    // A thread cannot join itself, so it is detached and reported as not panicked.
    thread_.detach();
    return false;
  }
  thread_.join();
  // panicked_ is null on a default-built WorkerThread.
  return panicked_ && panicked_->load();
}

void WorkerThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace tarnix
