/*
 * Escapes texts as JSON string literals for page scripts, and fills "__NAME__" placeholders in
 * page sources in one left-to-right scan.
 */
#include "core/page_text.hpp"

#include "core/json_writer.hpp"

namespace tarnix {

std::string json_string_or_empty(std::string_view text) {
  std::string out;
  if (!json::append_string(out, text)) return "\"\"";
  return out;
}

std::string fill_placeholders(std::string_view source,
                              std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  std::string out;
  out.reserve(source.size());
  std::size_t i = 0;
  while (i < source.size()) {
    const std::size_t open = source.find("__", i);
    if (open == std::string_view::npos) break;
    bool replaced = false;
    for (const auto& [name, value] : values) {
      const std::size_t end = open + 2 + name.size();
      // A name whose closing "__" would run past the end of the source cannot match.
      if (end + 2 > source.size()) continue;
      if (source.compare(open + 2, name.size(), name) == 0 && source.compare(end, 2, "__") == 0) {
        out.append(source, i, open - i);
        out += value;
        i = end + 2;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      // Only one underscore is passed over, so "___A__" still yields "_" plus A's value from the
      // second underscore.
      out.append(source, i, open + 1 - i);
      i = open + 1;
    }
  }
  out.append(source, i);
  return out;
}

}  // namespace tarnix
