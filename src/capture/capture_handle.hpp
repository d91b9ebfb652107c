#pragma once
// Capture workers: a platform capture runs on a worker thread of its own, reports once whether its set-up
// worked, and is stopped by a flag and joined by its handle.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "capture/worker_thread.hpp"

namespace tarnix {

inline constexpr std::chrono::seconds CAPTURE_START_TIMEOUT{15};

// Told why a capture ended by itself (its device gone for good, its window closed): the text the capture
// logged. Called once, on the capture's own thread or on the caller of `when_ended`; never for a capture
// that was stopped. It must not wait.
using CaptureEndReporter = std::function<void(std::string why)>;

// A running platform capture. `stop` stops it and returns when its thread has ended; destroying the
// handle does the same.
class CaptureHandle {
 public:
  virtual ~CaptureHandle() = default;
  virtual void stop() = 0;
  // Asks to be told when the capture ends by itself; an end that came before is told at once. A capture
  // that never ends by itself tells nothing.
  virtual void when_ended(CaptureEndReporter reporter) { (void)reporter; }
};

// Where a worker's own end meets its owner's wish to hear of it, whichever comes first. Shared by the
// worker and its handle.
class CaptureEnd {
 public:
  // The worker ended by itself for `why`.
  void ended(std::string why);
  void when_ended(CaptureEndReporter reporter);
  // The owner stops the capture: nothing more is told.
  void forget();

 private:
  std::mutex lock_;
  std::optional<std::string> why_;
  CaptureEndReporter reporter_;
  bool told_ = false;
};

// The worker's one start report: started, or its set-up error.
struct CaptureStarted {};
using StartReport = std::variant<CaptureStarted, Error>;

// What the starter learns.
struct StartTimedOut {};
struct StartEnded {};
using StartOutcome = std::variant<CaptureStarted, Error, StartTimedOut, StartEnded>;

StartOutcome wait_capture_start(Receiver<StartReport>& reports, const Clock& clock, Duration timeout);

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// A capture on a worker thread: its stop flag and the thread.
class ThreadCapture final : public CaptureHandle {
 public:
  ThreadCapture(StopFlag stop, WorkerThread worker, std::shared_ptr<CaptureEnd> end = nullptr)
      : stop_(std::move(stop)), worker_(std::move(worker)), end_(std::move(end)) {}
  ~ThreadCapture() override { stop_thread_capture(); }
  void stop() override { stop_thread_capture(); }
  void when_ended(CaptureEndReporter reporter) override;

  // Sets the flag; joins the worker unless it is the calling thread or already joined.
  void stop_thread_capture();
  // The time-out's way out: the flag is set and the worker is left to end on its own.
  void abandon();

 private:
  StopFlag stop_;
  std::optional<WorkerThread> worker_;
  std::shared_ptr<CaptureEnd> end_;
};

// A worker's body: it does its set-up, sends exactly one report, then runs until the flag is set.
using CaptureWorker = std::function<void(Sender<StartReport> report, StopFlag stop)>;
// The same for a worker that can also end by itself: it gives back why (what it logged), none when it was
// stopped or never started.
using EndingCaptureWorker =
    std::function<std::optional<std::string>(Sender<StartReport> report, StopFlag stop)>;

// The start callback of a worker's run loop: sends the one report (started, or the set-up error) and lets
// go of the queue, so the starter learns of a worker that ends without reporting.
inline auto send_start_report(Sender<StartReport>& report) {
  return [&report](const Status& s) {
    if (s) {
      report.send(CaptureStarted{});
    } else {
      report.send(s.error());
    }
    report.reset();
  };
}

// Starts a worker named `name` and waits up to `timeout` for its report.
Result<std::unique_ptr<CaptureHandle>> start_thread_capture(std::string name, CaptureWorker worker,
                                                            const Clock& clock = steady_clock(),
                                                            Duration timeout = CAPTURE_START_TIMEOUT);
// The same for a worker that can end by itself; its handle tells of such an end (`when_ended`).
Result<std::unique_ptr<CaptureHandle>> start_thread_capture(std::string name, EndingCaptureWorker worker,
                                                            const Clock& clock = steady_clock(),
                                                            Duration timeout = CAPTURE_START_TIMEOUT);

Error capture_thread_spawn_context(Error error);

}  // namespace tarnix
