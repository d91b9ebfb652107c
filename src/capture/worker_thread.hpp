#pragma once
// A thread of the capture side: named (the full name in logs, a shortened one for the system), its
// body's exception caught at the top and remembered, so that its owner can say so when it joins; and, unlike
// an owned-and-joined thread, one that can be left to end on its own after a time-out.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "base/error.hpp"
#include "base/thread.hpp"

namespace tarnix {

class WorkerThread {
 public:
  // Starts `body` (any callable, move-only ones too) on a new thread; the error carries the system's text
  // when no thread can be made.
  template <class Body>
  static Result<WorkerThread> start(std::string name, Body body) {
    WorkerThread out;
    out.panicked_ = std::make_shared<std::atomic<bool>>(false);
    try {
      out.thread_ = std::thread([work = DetachedWork(), name = std::move(name), body = std::move(body),
                                 panicked = out.panicked_]() mutable {
        const DetachedWork held = std::move(work);
        {
          // The body and what it holds (senders whose wake hooks reach the run time) go before the thread
          // stops counting as work that may be left behind.
          Body own = std::move(body);
          run_named(name, *panicked, [&own] { own(); });
        }
      });
    } catch (const std::system_error& e) {
      return Error(e.code().message());
    }
    return out;
  }

  WorkerThread() = default;
  WorkerThread(WorkerThread&&) noexcept = default;
  WorkerThread& operator=(WorkerThread&& other) noexcept;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  // Joins (or, on the thread itself, detaches): a thread is never left joinable.
  ~WorkerThread();

  bool joinable() const { return thread_.joinable(); }
  bool is_current() const { return thread_.get_id() == std::this_thread::get_id(); }
  // Waits for the end; true when the body ended by an exception. On the thread itself it only detaches.
  bool join();
  // Leaves the thread to end on its own.
  void detach();

 private:
  // Names the calling thread, runs `body` and catches whatever leaves it.
  static void run_named(const std::string& name, std::atomic<bool>& panicked,
                        const std::function<void()>& body);

  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> panicked_;
};

}  // namespace tarnix
