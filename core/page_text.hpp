#pragma once
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tarnix {

// A text handed to a page script, as a JSON string literal (only what JSON requires is escaped; "<", "/",
// U+2028 and U+2029 stay as they are), or the empty literal "" when the text is not valid UTF-8.
std::string json_string_or_empty(std::string_view text);

// Replaces every "__NAME__" of the table in one pass over `source`: what is put in is never looked at
// again, so a value can never be rewritten by a later placeholder. Names not in the table stay as they are.
std::string fill_placeholders(std::string_view source,
                              std::initializer_list<std::pair<std::string_view, std::string_view>> values);

}  // namespace tarnix
