#include "app/agent_notices.hpp"

namespace tarnix {

bool AgentNotices::turn_has_come(std::uint64_t now) const {
  // A wall clock set back counts as the turn having come: nothing waits for the clock to catch up.
  return !shown_at_ || now < *shown_at_ || now - *shown_at_ >= AGENT_NOTICE_SPACING_MS;
}

std::optional<AgentNotice> AgentNotices::offer(std::uint64_t now, AgentNotice notice) {
  if (!waiting_ && turn_has_come(now)) {
    shown_at_ = now;
    return notice;
  }
  if (waiting_) ++merged_;
  waiting_ = std::move(notice);
  return due(now);
}

std::optional<AgentNotice> AgentNotices::due(std::uint64_t now) {
  if (!waiting_ || !turn_has_come(now)) return std::nullopt;
  shown_at_ = now;
  std::optional<AgentNotice> out = std::move(waiting_);
  waiting_.reset();
  return out;
}

std::uint64_t AgentNotices::take_merged() {
  const std::uint64_t merged = merged_;
  merged_ = 0;
  return merged;
}

}  // namespace tarnix
