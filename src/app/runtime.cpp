#include "app/runtime.hpp"

#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.hpp"

namespace tarnix {

namespace asio = boost::asio;

namespace {

// Blocking jobs live on detached threads so that one still running at shutdown can be left behind; this
// counts them, so that a shutdown can give them their time.
struct BlockingJobs {
  std::mutex mutex;
  std::condition_variable cv;
  int running = 0;
};

BlockingJobs& blocking_jobs() {
  static auto* jobs = new BlockingJobs;  // never destroyed: left-behind threads may still touch it
  return *jobs;
}

// Run times whose end came while work they may still be touched by was left running. Reachable from here,
// so they are no leak either.
void keep_for_work_left_behind(std::unique_ptr<asio::io_context> io) {
  static auto* mutex = new std::mutex;
  static auto* kept = new std::vector<std::unique_ptr<asio::io_context>>;
  std::lock_guard lock(*mutex);
  kept->push_back(std::move(io));
}

}  // namespace

void TaskState::finish(TaskEnding ending) {
  {
    std::lock_guard lock(mutex_);
    if (ending_ != TaskEnding::Running) return;
    ending_ = ending;
  }
  cv_.notify_all();
}

TaskEnding TaskState::ending() const {
  std::lock_guard lock(mutex_);
  return ending_;
}

bool TaskState::wait_for(std::chrono::steady_clock::duration limit) const {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, limit, [&] { return ending_ != TaskEnding::Running; });
  return ending_ == TaskEnding::Completed;
}

bool join_with_timeout(TaskHandle& handle, std::chrono::steady_clock::duration limit) {
  if (!handle) return false;
  const bool done = handle.state()->wait_for(limit);
  handle = TaskHandle();
  return done;
}

Runtime::Runtime() : io_(std::make_unique<asio::io_context>()) {}

Result<std::unique_ptr<Runtime>> Runtime::start(unsigned workers) {
  std::unique_ptr<Runtime> rt(new Runtime);
  rt->guard_ =
      std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(rt->io_->get_executor());
  for (unsigned i = 0; i < workers; ++i) {
    auto* io = rt->io_.get();
    auto thread = NamedThread::start("tarnix-rt", [io](std::stop_token) {
      for (;;) {
        try {
          io->run();
          return;
        } catch (const std::exception& e) {
          // A task that throws must not take the worker with it.
          log_error(LOG_APP, "a task of the run time failed: {}", e.what());
        }
      }
    });
    if (!thread) {
      rt->shutdown(std::chrono::seconds(0));
      return std::move(thread).take_error().context("the run time's workers cannot start");
    }
    rt->workers_.push_back(std::move(thread.value()));
  }
  return rt;
}

Runtime::~Runtime() {
  // After a shutdown of its own, the jobs had their time: the end does not wait for them a second time.
  shutdown(stopped_ ? std::chrono::steady_clock::duration::zero() : RUNTIME_SHUTDOWN_TIMEOUT);
  if (detached_work_running() > 0) keep_for_work_left_behind(std::move(io_));
}

TaskHandle Runtime::spawn_blocking(std::function<void()> job) {
  auto state = std::make_shared<TaskState>();
  BlockingJobs& jobs = blocking_jobs();
  {
    std::lock_guard lock(jobs.mutex);
    ++jobs.running;
  }
  const Status started = start_detached_thread("tarnix-rt", [state, job = std::move(job)] {
    TaskEnding ending = TaskEnding::Completed;
    try {
      job();
    } catch (const std::exception& e) {
      log_error(LOG_APP, "a blocking job failed: {}", e.what());
      ending = TaskEnding::Threw;
    } catch (...) {
      ending = TaskEnding::Threw;
    }
    state->finish(ending);
    BlockingJobs& jobs = blocking_jobs();
    {
      std::lock_guard lock(jobs.mutex);
      --jobs.running;
    }
    jobs.cv.notify_all();
  });
  if (!started) {
    log_warn(LOG_APP, "a blocking job cannot start: {}", started.error().message());
    {
      std::lock_guard lock(jobs.mutex);
      --jobs.running;
    }
    state->finish(TaskEnding::Threw);
  }
  return TaskHandle(state);
}

TaskHandle Runtime::spawn(std::function<asio::awaitable<void>()> task) {
  auto state = std::make_shared<TaskState>();
  auto signal = std::make_shared<asio::cancellation_signal>();
  // The task, its completion and its cancellation all run on one strand of their own. Asio's cancellation
  // signals are not thread-safe: emitted on the other worker, the signal could call a handler that the
  // task's own thread is installing or destroying at that moment.
  auto strand = asio::make_strand(*io_);
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), [state, signal](std::exception_ptr error) {
                   if (!error) {
                     state->finish(TaskEnding::Completed);
                     return;
                   }
                   try {
                     std::rethrow_exception(error);
                   } catch (const boost::system::system_error& e) {
                     state->finish(e.code() == asio::error::operation_aborted ? TaskEnding::Cancelled
                                                                              : TaskEnding::Threw);
                   } catch (...) {
                     state->finish(TaskEnding::Threw);
                   }
                 }));
  return TaskHandle(state, [strand, signal] {
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  });
}

bool Runtime::shutdown(std::chrono::steady_clock::duration limit) {
  if (!stopped_) {
    stopped_ = true;
    guard_.reset();
    io_->stop();
    for (NamedThread& w : workers_) w.join();
    workers_.clear();
  }
  BlockingJobs& jobs = blocking_jobs();
  std::unique_lock lock(jobs.mutex);
  return jobs.cv.wait_for(lock, limit, [&] { return jobs.running == 0; });
}

}  // namespace tarnix
