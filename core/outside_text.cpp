#include "core/outside_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "core/json_utf8.hpp"

namespace tarnix {
namespace {

// Characters that are no control characters yet still change how a terminal or a log viewer shows the line:
// the bidi embeddings, overrides and isolates reorder what follows them, and the line and paragraph
// separators break it.
bool reorders_or_breaks_line(std::uint32_t c) {
  return (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The code point of a well-formed three-byte UTF-8 sequence.
std::uint32_t three_byte_code(const unsigned char* p) {
  return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
}

void append_escaped(std::string& out, std::string_view text, std::size_t max_chars, bool literal) {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t chars = 0;
  for (std::size_t i = 0; i < n;) {
    if (chars++ == max_chars) {
      out += "\u2026";
      return;
    }
    const unsigned char c = data[i];
    if (c >= 0x80) {
      const std::size_t len = json::utf8_sequence_length(data + i, n - i);
      if (len == 0) {
        out += fmt::format("\\x{{{:x}}}", c);
        ++i;
      } else if (c == 0xC2 && data[i + 1] < 0xA0) {
        out += fmt::format("\\u{{{:x}}}", data[i + 1]);  // C1 controls, U+0080 to U+009F
        i += 2;
      } else if (const std::uint32_t code = len == 3 ? three_byte_code(data + i) : 0;
                 reorders_or_breaks_line(code)) {
        out += fmt::format("\\u{{{:x}}}", code);
        i += len;
      } else {
        out.append(text.data() + i, len);
        i += len;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      case '"':
        out += literal ? "\\\"" : "\"";
        break;
      case '\\':
        out += literal ? "\\\\" : "\\";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

}  // namespace

std::string quote_outside_text(std::string_view text, std::size_t max_chars) {
  std::string out;
  out.reserve(std::min(text.size(), max_chars) + 8);
  append_escaped(out, text, max_chars, false);
  return out;
}

std::string quote_outside_literal(std::string_view text, std::size_t max_chars) {
  std::string out = "\"";
  append_escaped(out, text, max_chars, true);
  out += '"';
  return out;
}

}  // namespace tarnix
