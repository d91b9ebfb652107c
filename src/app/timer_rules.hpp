#pragma once
// When the app's periodic timers fire next. A tick taken late never causes a burst of ticks: the calls and
// microphones timers push the following ticks back, the one-second tick skips what it missed.
#include <chrono>

namespace tarnix {

using Mono = std::chrono::steady_clock;

// A tick is late when it fires this much after its time.
inline constexpr auto LATE_TICK = std::chrono::milliseconds(5);

// After a tick due at `deadline` that fired at `fired`: one period later, or one period after a late tick.
inline Mono::time_point next_delayed(Mono::time_point deadline, Mono::time_point fired, Mono::duration period) {
  return fired - deadline > LATE_TICK ? fired + period : deadline + period;
}

// The next whole period after `now`, counted from the timer's start.
inline Mono::time_point next_skipping(Mono::time_point start, Mono::time_point now, Mono::duration period) {
  const auto periods = (now - start) / period + 1;
  return start + periods * period;
}

}  // namespace tarnix
