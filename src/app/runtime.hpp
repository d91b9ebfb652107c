#pragma once
// The app's async run time: an io_context driven by two worker threads named "tarnix-rt", and blocking
// jobs on threads of the same name made on demand. Tasks and jobs report how they ended through a
// `TaskHandle`, which the app waits on with a time limit.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>

#include "base/error.hpp"
#include "base/thread.hpp"

namespace tarnix {

enum class TaskEnding { Running, Completed, Threw, Cancelled };

// How one task or job ended, shared between the task and whoever waits for it.
class TaskState {
 public:
  void finish(TaskEnding ending);
  TaskEnding ending() const;
  // Waits until the task ended or the limit passed; true only when it completed normally in time.
  bool wait_for(std::chrono::steady_clock::duration limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  TaskEnding ending_ = TaskEnding::Running;
};

class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<TaskState> state, std::function<void()> abort = {})
      : state_(std::move(state)), abort_(std::move(abort)) {}
  explicit operator bool() const { return state_ != nullptr; }
  // Asks the task to stop; it ends as Cancelled (or however it ends first).
  void abort() const {
    if (abort_) abort_();
  }
  const std::shared_ptr<TaskState>& state() const { return state_; }

 private:
  std::shared_ptr<TaskState> state_;
  std::function<void()> abort_;
};

// True only when the task ended normally before the limit; the handle is released either way.
bool join_with_timeout(TaskHandle& handle, std::chrono::steady_clock::duration limit);

constexpr unsigned RUNTIME_WORKER_THREADS = 2;
constexpr std::chrono::seconds RUNTIME_SHUTDOWN_TIMEOUT{2};

class Runtime {
 public:
  static Result<std::unique_ptr<Runtime>> start(unsigned workers = RUNTIME_WORKER_THREADS);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return io_->get_executor(); }
  boost::asio::io_context& io() { return *io_; }

  // Runs `job` on a blocking thread of its own; nobody has to wait for it.
  TaskHandle spawn_blocking(std::function<void()> job);

  // Runs a coroutine on the workers; abort() cancels it at its next wait.
  TaskHandle spawn(std::function<boost::asio::awaitable<void>()> task);

  // Stops the workers (remaining tasks are dropped) and gives blocking jobs that still run up to `limit`
  // to end. Returns false when some were left behind.
  bool shutdown(std::chrono::steady_clock::duration limit = RUNTIME_SHUTDOWN_TIMEOUT);

 private:
  Runtime();
  // Kept, never destroyed, when threads nobody joins still run at the end (see `DetachedWork`): a blocking
  // job left behind still posts its result here, and a name lookup or a capture thread left behind still
  // holds a strand of it.
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<NamedThread> workers_;
  bool stopped_ = false;
};

}  // namespace tarnix
