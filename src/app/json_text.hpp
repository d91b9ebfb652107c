#pragma once
// JSON strings for the files the program writes.
#include <string>
#include <string_view>

namespace tarnix {

// Appends the text as a JSON string (quotation mark, backslash and control characters escaped, the rest
// as UTF-8). Bytes that are not UTF-8 become U+FFFD, so the file can always be read back.
void append_json_string(std::string& out, std::string_view text);

// The text with every byte that is not part of a UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

}  // namespace tarnix
