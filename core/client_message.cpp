#include "core/client_message.hpp"

namespace tarnix {

std::string_view kind_name(const ClientMessage& message) {
  static constexpr std::string_view NAMES[] = {"pair_start", "hello",     "meeting_start",
                                               "meeting_resume", "meeting_end", "capturing",
                                               "capture",    "web_ticket", "ping"};
  return NAMES[message.kind.index()];
}

}  // namespace tarnix
