#pragma once
#include <optional>
#include <string_view>
#include <vector>

#include "core/detected_call.hpp"

namespace tarnix {

// Classifies a process by its executable name (or bundle identifier) and the title of one of its
// windows; gives a call-app id such as "zoom", or none when the process is no call app.
std::optional<std::string_view> classify_call_app(std::string_view process_name,
                                                  std::optional<std::string_view> window_title);

// The label shown for a call-app id ("Zoom", "Computer audio", … and "Call" for anything else).
std::string_view app_label(std::string_view app_id);

// Browser calls last; otherwise the order of detection stays.
void sort_calls_browser_last(std::vector<DetectedCall>& calls);

}  // namespace tarnix
