/*
 * Provides the process's one real clock and a random source whose shared engine is guarded by a
 * lock.
 */
#include "base/clock.hpp"

namespace tarnix {

const Clock& steady_clock() {
  static const SteadyClock clock;
  return clock;
}

SystemRandom::SystemRandom() : engine_(std::random_device{}()) {}

std::uint64_t SystemRandom::below(std::uint64_t bound) {
  // A bound of 0 would turn bound - 1 into the largest value, so 0 is returned instead.
  if (bound == 0) return 0;
  std::lock_guard lock(mutex_);
  return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(engine_);
}

}  // namespace tarnix
