/*
 * Turns any bytes into JSON string text. append_json_string first tries the strict writer; only
 * when that reports failure does it cut the output back to its old size and write a copy in which
 * invalid bytes became U+FFFD.
 */
#include "app/json_text.hpp"

#include "core/json_utf8.hpp"
#include "core/json_writer.hpp"

namespace tarnix {

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    std::size_t n = 1;
    if (*p < 0x80) {
      out += static_cast<char>(*p);
    } else if ((n = json::utf8_sequence_length(p, left)) > 0) {
      out.append(reinterpret_cast<const char*>(p), n);
    } else {
      // The failed lookup left n at 0, and the loop would never advance without resetting it to
      // one byte.
      n = 1;
      out += "\xEF\xBF\xBD";
    }
    p += n;
    left -= n;
  }
  return out;
}

void append_json_string(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  if (json::append_string(out, text)) return;
  out.resize(start);
  [[maybe_unused]] const bool ok = json::append_string(out, to_valid_utf8(text));
}

}  // namespace tarnix
