/*
 * Starts a capture worker on a thread of its own, waits for its single start report, and gives
 * back a handle that stops it. start_thread_capture creates the report queue, the shared stop flag
 * and a CaptureEnd, spawns the thread, then turns the outcome of wait_capture_start into a handle
 * or an error. A worker's own end and its owner's when_ended meet in CaptureEnd, which tells the
 * reason once, whichever of the two comes second. Stopping calls forget first, so a stopped
 * capture tells nothing.
 */
#include "capture/capture_handle.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace tarnix {

// An error report becomes the Error outcome, and a sender dropped without a report gives
// StartEnded. Any other status, including the deadline now + timeout passing, counts as a
// time-out.
StartOutcome wait_capture_start(Receiver<StartReport>& reports, const Clock& clock, Duration timeout) {
  Recv<StartReport> r = reports.receive_until(clock, clock.now() + timeout);
  switch (r.status) {
    case RecvStatus::Item:
      if (std::holds_alternative<Error>(*r.item)) return std::get<Error>(std::move(*r.item));
      return CaptureStarted{};
    case RecvStatus::Disconnected:
      return StartEnded{};
    default:
      return StartTimedOut{};
  }
}

// Whichever of ended and when_ended comes second calls the reporter, after the lock is released;
// told_ keeps it to one call.
void CaptureEnd::ended(std::string why) {
  CaptureEndReporter reporter;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (told_) return;
    if (!reporter_) {
      why_ = std::move(why);
      return;
    }
    told_ = true;
    reporter = std::move(reporter_);
  }
  reporter(std::move(why));
}

void CaptureEnd::when_ended(CaptureEndReporter reporter) {
  std::string why;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (told_) return;
    if (!why_) {
      reporter_ = std::move(reporter);
      return;
    }
    told_ = true;
    why = std::move(*why_);
  }
  reporter(std::move(why));
}

// After this, ended and when_ended both return at once, and a parked reporter or reason is
// dropped.
void CaptureEnd::forget() {
  std::lock_guard<std::mutex> guard(lock_);
  told_ = true;
  reporter_ = nullptr;
  why_.reset();
}

void ThreadCapture::when_ended(CaptureEndReporter reporter) {
  if (end_) end_->when_ended(std::move(reporter));
}

void ThreadCapture::stop_thread_capture() {
  // First: a worker that ends by itself while it is being stopped has nobody left to tell.
  if (end_) end_->forget();
  stop_->store(true);
  if (!worker_) return;
  std::optional<WorkerThread> worker = std::move(worker_);
  worker_.reset();
  // A thread cannot join itself, so a stop from the worker's own thread detaches it instead.
  if (worker->is_current()) {
    worker->detach();
    return;
  }
  if (worker->join()) log_warn(LOG_CAPTURE, "a capture's thread panicked");
}

void ThreadCapture::abandon() {
  if (end_) end_->forget();
  stop_->store(true);
  if (worker_) worker_->detach();
  worker_.reset();
}

Error capture_thread_spawn_context(Error error) {
  return std::move(error).context("could not start the capture's thread");
}

Result<std::unique_ptr<CaptureHandle>> start_thread_capture(std::string name, CaptureWorker worker,
                                                            const Clock& clock, Duration timeout) {
  // Gives back no reason, so a worker of this kind never reaches CaptureEnd::ended.
  EndingCaptureWorker never_ends = [worker = std::move(worker)](Sender<StartReport> report, StopFlag stop) {
    worker(std::move(report), std::move(stop));
    return std::optional<std::string>();
  };
  return start_thread_capture(std::move(name), std::move(never_ends), clock, timeout);
}

Result<std::unique_ptr<CaptureHandle>> start_thread_capture(std::string name, EndingCaptureWorker worker,
                                                            const Clock& clock, Duration timeout) {
  auto [report_tx, report_rx] = unbounded_channel<StartReport>();
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  auto end = std::make_shared<CaptureEnd>();
  auto thread = WorkerThread::start(
      std::move(name), [worker = std::move(worker), report = std::move(report_tx), stop, end]() mutable {
        std::optional<std::string> why = worker(std::move(report), stop);
        // A worker that was told to stop did not end by itself, whatever it met on its way out.
        if (why && !stop->load()) end->ended(std::move(*why));
      });
  if (!thread) return capture_thread_spawn_context(thread.error());
  auto handle = std::make_unique<ThreadCapture>(stop, std::move(thread).value(), end);

  StartOutcome outcome = wait_capture_start(report_rx, clock, timeout);
  if (std::holds_alternative<CaptureStarted>(outcome))
    return std::unique_ptr<CaptureHandle>(std::move(handle));
  if (auto* error = std::get_if<Error>(&outcome)) {
    handle.reset();  // the worker ends after its report: joined here
    return std::move(*error);
  }
  // The worker may still be stuck in its set-up, so it is set loose rather than joined. The
  // message truncates the time-out, so a 1500 ms time-out reads "within 1 s".
  if (std::holds_alternative<StartTimedOut>(outcome)) {
    handle->abandon();
    return Error(fmt::format("the capture did not start within {} s",
                             std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
  }
  handle.reset();
  return Error("the capture ended before it started");
}

}  // namespace tarnix
