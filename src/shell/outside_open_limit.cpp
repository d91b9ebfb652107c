#include "shell/outside_open_limit.hpp"

#include <memory>
#include <utility>

#include "base/log.hpp"
#include "core/navigation.hpp"
#include "core/outside_text.hpp"
#include "shell/page_handlers.hpp"

namespace tarnix {

OutsideOpenLimit::OutsideOpenLimit(std::chrono::steady_clock::time_point now) : refilled_(now) {}

bool OutsideOpenLimit::allow(std::chrono::steady_clock::time_point now) {
  if (now > refilled_) {
    const auto intervals = static_cast<std::size_t>((now - refilled_) / OUTSIDE_OPEN_INTERVAL);
    if (available_ + intervals >= OUTSIDE_OPENS_AT_ONCE) {
      available_ = OUTSIDE_OPENS_AT_ONCE;
      refilled_ = now;
    } else {
      available_ += intervals;
      refilled_ += intervals * OUTSIDE_OPEN_INTERVAL;
    }
  }
  if (available_ == 0) return false;
  --available_;
  return true;
}

std::function<void(const std::string&)> limit_outside_opens(
    std::function<void(const std::string&)> open,
    std::function<std::chrono::steady_clock::time_point()> now) {
  auto limit = std::make_shared<OutsideOpenLimit>(now());
  return [open = std::move(open), now = std::move(now), limit](const std::string& link) {
    if (is_external_link(link) && !limit->allow(now())) {
      log_warn(LOG_WINDOW, "not opened outside the window, too many links at once: {}", quote_outside_text(link));
      return;
    }
    open(link);
  };
}

}  // namespace tarnix
