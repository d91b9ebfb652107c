#pragma once
// A thread of the capture side: named (the full name in logs, a shortened one for the system), its
// body's exception caught at the top and remembered, so that its owner can say so when it joins; and, unlike
// an owned-and-joined thread, one that can be left to end on its own after a time-out.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.hpp"

namespace tarnix {

class WorkerThread {
 public:
  // Starts `body` on a new thread; the error carries the system's text when no thread can be made.
  static Result<WorkerThread> start(std::string name, std::function<void()> body);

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
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> panicked_;
};

}  // namespace tarnix
