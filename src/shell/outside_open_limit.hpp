#pragma once
// How often the pages of the window may hand links to the browser. A user follows one link at a time;
// a page that opens windows in a loop, or a frame that keeps navigating the page away, must not start
// the browser again and again.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace tarnix {

// A few links at once, then one more for each interval that passes.
inline constexpr std::size_t OUTSIDE_OPENS_AT_ONCE = 3;
inline constexpr std::chrono::seconds OUTSIDE_OPEN_INTERVAL{2};

class OutsideOpenLimit {
 public:
  explicit OutsideOpenLimit(std::chrono::steady_clock::time_point now);
  // Whether one more link may be opened now; counts it when it may.
  bool allow(std::chrono::steady_clock::time_point now);

 private:
  std::size_t available_ = OUTSIDE_OPENS_AT_ONCE;
  std::chrono::steady_clock::time_point refilled_;
};

// `open` behind one shared limit: the links (http, https and mailto) beyond it are dropped with a
// warning, the first one named and the rest counted in a line at most once an interval; anything else goes
// to `open` as it is (which opens none of it). `now` is a monotonic clock.
std::function<void(const std::string&)> limit_outside_opens(
    std::function<void(const std::string&)> open, std::function<std::chrono::steady_clock::time_point()> now);

}  // namespace tarnix
