/*
 * Keeps one retry time per playback stream index: tap_ended sets it, waiting compares it with now,
 * and due returns and forgets every index whose time has come.
 */
#include "platform/linux/tap_retries.hpp"

namespace tarnix {

void TapRetries::tap_ended(std::uint32_t index, bool had_run, Time now) {
  at_[index] = had_run ? now : now + delay_;
}

bool TapRetries::waiting(std::uint32_t index, Time now) const {
  const auto it = at_.find(index);
  return it != at_.end() && it->second > now;
}

std::vector<std::uint32_t> TapRetries::due(Time now) {
  std::vector<std::uint32_t> out;
  for (auto it = at_.begin(); it != at_.end();) {
    if (it->second <= now) {
      out.push_back(it->first);
      it = at_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

}  // namespace tarnix
