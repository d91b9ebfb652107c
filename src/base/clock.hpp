#pragma once
// The monotonic clock and the random source, injectable so that tests drive time and chance.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <utility>

namespace tarnix {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Stops a clock watch when it goes.
class ClockWatch {
 public:
  ClockWatch() = default;
  explicit ClockWatch(std::function<void()> stop) : stop_(std::move(stop)) {}
  ClockWatch(ClockWatch&& other) noexcept : stop_(std::exchange(other.stop_, nullptr)) {}
  ClockWatch& operator=(ClockWatch&& other) noexcept {
    if (this != &other) {
      reset();
      stop_ = std::exchange(other.stop_, nullptr);
    }
    return *this;
  }
  ClockWatch(const ClockWatch&) = delete;
  ClockWatch& operator=(const ClockWatch&) = delete;
  ~ClockWatch() { reset(); }
  void reset() {
    if (stop_) std::exchange(stop_, nullptr)();
  }

 private:
  std::function<void()> stop_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // The real steady-clock instant at which a waiter should look at this clock again for `deadline`. A clock
  // that is moved by hand answers "never" and wakes its watchers when it moves instead.
  virtual Instant wake_time(Instant deadline) const = 0;
  // Runs `moved` (on the mover's thread, with no lock of the clock held) whenever the clock is moved by
  // hand; never for the real clock. The watch ends when the returned handle goes.
  virtual ClockWatch watch(std::function<void()> moved) const = 0;
};

// The real monotonic clock.
class SteadyClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  Instant wake_time(Instant deadline) const override { return deadline; }
  ClockWatch watch(std::function<void()>) const override { return {}; }
};

// The process's one real clock.
const Clock& steady_clock();

class Random {
 public:
  virtual ~Random() = default;
  // A number in [0, bound); 0 when bound is 0.
  virtual std::uint64_t below(std::uint64_t bound) = 0;
};

class SystemRandom final : public Random {
 public:
  SystemRandom();
  std::uint64_t below(std::uint64_t bound) override;

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_;
};

}  // namespace tarnix
