#pragma once
// A small compact JSON writer that appends straight into one string: no value tree, so a message that
// carries megabytes of text is copied once.
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnix::json {

// Appends the text as a JSON string: the quotation mark and the backslash get a backslash; control
// characters below U+0020 take their short escape (\b \t \n \f \r) or \u00XX with lowercase digits;
// everything else, non-ASCII included, goes as it is. Gives false (and leaves `out` partly written)
// when the text is not valid UTF-8, which the other side would refuse.
[[nodiscard]] bool append_string(std::string& out, std::string_view text);

inline void append_bool(std::string& out, bool value) {
  out += value ? "true" : "false";
}
void append_u64(std::string& out, std::uint64_t value);

}  // namespace tarnix::json
