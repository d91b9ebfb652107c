#include "capture/worker_thread.hpp"

#include <exception>
#include <system_error>

#include "base/thread.hpp"

namespace tarnix {

Result<WorkerThread> WorkerThread::start(std::string name, std::function<void()> body) {
  WorkerThread out;
  out.panicked_ = std::make_shared<std::atomic<bool>>(false);
  try {
    out.thread_ = std::thread([name = std::move(name), body = std::move(body), panicked = out.panicked_] {
      name_this_thread(name);
      try {
        body();
      } catch (...) {
        panicked->store(true);
      }
    });
  } catch (const std::system_error& e) {
    return Error(e.code().message());
  }
  return out;
}

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
  if (this != &other) {
    join();
    thread_ = std::move(other.thread_);
    panicked_ = std::move(other.panicked_);
  }
  return *this;
}

WorkerThread::~WorkerThread() { join(); }

bool WorkerThread::join() {
  if (!thread_.joinable()) return false;
  if (is_current()) {
    thread_.detach();
    return false;
  }
  thread_.join();
  return panicked_ && panicked_->load();
}

void WorkerThread::detach() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace tarnix
