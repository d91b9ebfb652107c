#pragma once
// A monotonic clock that only moves when a test moves it, and a random source that answers from a list.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.hpp"

namespace tarnix::testing {

class ManualClock final : public Clock {
 public:
  ManualClock() : state_(std::make_shared<State>()) {}

  Instant now() const override {
    std::lock_guard lock(state_->mutex);
    if (state_->failure) {
      const std::string what = std::move(*state_->failure);
      state_->failure.reset();
      throw std::runtime_error(what);
    }
    return state_->now;
  }
  // The next reading of the clock throws (once), with `what` as the failure's text: a stand-in for anything
  // that can fail inside code that reads the clock.
  void fail_next_reading(std::string what) {
    std::lock_guard lock(state_->mutex);
    state_->failure = std::move(what);
  }
  Instant wake_time(Instant) const override { return Instant::max(); }
  ClockWatch watch(std::function<void()> moved) const override {
    std::lock_guard lock(state_->mutex);
    const std::uint64_t id = state_->next_id++;
    state_->watchers.emplace(id, std::make_shared<std::function<void()>>(std::move(moved)));
    std::weak_ptr<State> weak = state_;
    return ClockWatch([weak, id] {
      if (auto state = weak.lock()) {
        std::lock_guard lock(state->mutex);
        state->watchers.erase(id);
      }
    });
  }

  void advance(Duration by) {
    std::vector<std::shared_ptr<std::function<void()>>> watchers;
    {
      std::lock_guard lock(state_->mutex);
      state_->now += by;
      for (auto& [id, w] : state_->watchers) watchers.push_back(w);
    }
    for (auto& w : watchers) (*w)();
  }

 private:
  struct State {
    std::mutex mutex;
    Instant now = Instant{} + std::chrono::hours(1);
    std::optional<std::string> failure;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> watchers;
  };
  std::shared_ptr<State> state_;
};

// Answers 0 unless told otherwise: the first of the ready branches is taken, which makes tests exact.
class FixedRandom final : public Random {
 public:
  explicit FixedRandom(std::uint64_t value = 0) : value_(value) {}
  std::uint64_t below(std::uint64_t bound) override { return bound == 0 ? 0 : value_ % bound; }

 private:
  std::uint64_t value_;
};

}  // namespace tarnix::testing
