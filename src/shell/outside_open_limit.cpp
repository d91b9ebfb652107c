#include "shell/outside_open_limit.hpp"

#include <memory>
#include <optional>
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

namespace {

// What the log says of the links dropped: a page that opens windows in a loop would otherwise write a line
// for each. The first drop is written with its link; the later ones are counted, and the count is written
// at most once an interval, with a drop or a link opened once the interval has passed.
class DroppedLinks {
 public:
  void dropped(const std::string& link, std::chrono::steady_clock::time_point now) {
    if (pending_ == 0 && interval_passed(now)) {
      log_warn(LOG_WINDOW, "not opened outside the window, too many links at once: {}",
               quote_outside_text(link));
      written_ = now;
      return;
    }
    ++pending_;
    write_pending(now);
  }

  void opened(std::chrono::steady_clock::time_point now) { write_pending(now); }

 private:
  bool interval_passed(std::chrono::steady_clock::time_point now) const {
    return !written_ || now - *written_ >= OUTSIDE_OPEN_INTERVAL;
  }

  void write_pending(std::chrono::steady_clock::time_point now) {
    if (pending_ == 0 || !interval_passed(now)) return;
    log_warn(LOG_WINDOW, "{} more link(s) were not opened outside the window: too many links at once",
             pending_);
    pending_ = 0;
    written_ = now;
  }

  std::size_t pending_ = 0;
  std::optional<std::chrono::steady_clock::time_point> written_;
};

}  // namespace

std::function<void(const std::string&)> limit_outside_opens(
    std::function<void(const std::string&)> open,
    std::function<std::chrono::steady_clock::time_point()> now) {
  auto limit = std::make_shared<OutsideOpenLimit>(now());
  auto dropped = std::make_shared<DroppedLinks>();
  return [open = std::move(open), now = std::move(now), limit, dropped](const std::string& link) {
    if (is_external_link(link)) {
      const auto at = now();
      if (!limit->allow(at)) {
        dropped->dropped(link, at);
        return;
      }
      dropped->opened(at);
    }
    open(link);
  };
}

}  // namespace tarnix
