#pragma once
// What `--list-calls` prints: a line for each call going on, its fields tab-separated (app, display name,
// "pid N", file name, window title), or a sentence when there is none. The file name and the title are
// other programs' (a browser's title is a web page's): they are quoted as outside text, so that each call
// stays one line and nothing in them reaches the terminal as a control sequence.
#include <string>
#include <vector>

#include "core/detected_call.hpp"

namespace tarnix {

std::string call_list_text(const std::vector<DetectedCall>& calls);

}  // namespace tarnix
