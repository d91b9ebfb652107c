#pragma once
// The one coalescing wake of an asynchronous loop. Producers on any thread (channel wake hooks, the clock
// moved by a test) call its hook, which only posts a signal to the loop's executor; the loop then polls its
// sources in its own order. Deadlines are armed as a timer that only signals this wake.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.hpp"

namespace tarnix {

class Wake {
 public:
  Wake(boost::asio::any_io_executor executor, const Clock& clock);
  ~Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  // A callable for other threads; safe to call after this wake is gone (it then does nothing).
  std::function<void()> hook() const;
  // Signals from the loop's own executor.
  void signal();
  // Returns once signalled, or when the deadline may have come (the caller looks at the clock).
  boost::asio::awaitable<void> wait(std::optional<Instant> deadline);

  const Clock& clock() const { return clock_; }

 private:
  struct Shared {
    std::mutex mutex;
    Wake* owner = nullptr;  // null once the wake is gone
    boost::asio::any_io_executor executor;  // empty once the wake is gone
    std::atomic<bool> pending{false};
  };
  std::shared_ptr<Shared> shared_;
  const Clock& clock_;
  boost::asio::steady_timer timer_;
  bool signalled_ = false;
  ClockWatch watch_;
};

// Waits until the clock reaches `deadline` unless stopped first; runs `on_fire` when it is reached. Used as
// the watchdog of a send or a close: it aborts the socket rather than cancelling the operation.
class Watchdog {
 public:
  Watchdog(boost::asio::any_io_executor executor, const Clock& clock, Instant deadline,
           std::function<void()> on_fire);
  ~Watchdog();
  void stop();
  bool fired() const { return state_->fired; }

 private:
  struct State {
    State(boost::asio::any_io_executor executor, const Clock& clock) : wake(std::move(executor), clock) {}
    Wake wake;
    bool stopped = false;
    bool fired = false;
  };
  static boost::asio::awaitable<void> run(std::shared_ptr<State> state, Instant deadline,
                                          std::function<void()> on_fire);
  std::shared_ptr<State> state_;
};

}  // namespace tarnix
