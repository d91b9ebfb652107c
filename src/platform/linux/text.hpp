#pragma once
// Texts from the system (device descriptions, process and window names) made valid UTF-8 at the border.
#include <string>
#include <string_view>

namespace tarnix::linux_text {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes);

// ISO 8859-1 (the X STRING type) as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

}  // namespace tarnix::linux_text
