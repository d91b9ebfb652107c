#pragma once
// The assistant's notifications, one at a time. The server decides how many "agent" messages come; each
// would be a notification of its own (and a thread to show it). Once one is shown, the next waits until
// AGENT_NOTICE_SPACING_MS later; a newer one replaces the one waiting, and how many were replaced is told
// in the log when the waiting one is shown.
#include <cstdint>
#include <optional>
#include <string>

namespace tarnix {

inline constexpr std::uint64_t AGENT_NOTICE_SPACING_MS = 3000;

struct AgentNotice {
  std::string title;
  std::string body;
};

class AgentNotices {
 public:
  // A notification of the assistant at `now` (wall-clock milliseconds): given back to be shown at once when
  // its turn has come, else kept waiting in place of the one that waited.
  std::optional<AgentNotice> offer(std::uint64_t now, AgentNotice notice);
  // The waiting notification once its turn has come at `now`.
  std::optional<AgentNotice> due(std::uint64_t now);
  // How many waiting notifications a newer one replaced since the last call.
  std::uint64_t take_merged();

 private:
  bool turn_has_come(std::uint64_t now) const;

  std::optional<std::uint64_t> shown_at_;
  std::optional<AgentNotice> waiting_;
  std::uint64_t merged_ = 0;
};

}  // namespace tarnix
