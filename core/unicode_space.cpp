/*
 * Decodes UTF-8 one character at a time to trim Unicode white space from either end of a text, and
 * offers ASCII-only case helpers. The trims return views into the caller's bytes, so they live
 * only as long as that text, and they stop at the first byte that is not a valid white-space
 * character.
 */
#include "core/unicode_space.hpp"

#include <string>

namespace tarnix {

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Covers the run of spaces U+2000 to U+200A that the cases above do not list.
      return c >= 0x2000 && c <= 0x200A;
  }
}

Utf8Char decode_utf8_char(std::string_view text) {
  if (text.empty()) return {};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(0);
  // An ASCII byte is its own code point, so it needs no further checks.
  if (first < 0x80) return {first, 1};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t least = 0;
  // The high bits of the lead byte give the length; least is the smallest code point that needs
  // that many bytes.
  if ((first & 0xE0) == 0xC0) {
    length = 2, code = first & 0x1F, least = 0x80;
  } else if ((first & 0xF0) == 0xE0) {
    length = 3, code = first & 0x0F, least = 0x800;
  } else if ((first & 0xF8) == 0xF0) {
    length = 4, code = first & 0x07, least = 0x10000;
  } else {
    // A continuation byte or a lead byte from 0xF8 upward cannot start a character.
    return {};
  }
  // A character cut off by the end of the text is refused rather than read past the end.
  if (text.size() < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Refuses over-long forms: C0 80 decodes to 0, which is below least 0x80, so it gives length 0.
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  return {code, length};
}

std::string_view trim_unicode_space_start(std::string_view text) {
  for (;;) {
    const Utf8Char c = decode_utf8_char(text);
    if (c.length == 0 || !is_unicode_space(c.code)) return text;
    text.remove_prefix(c.length);
  }
}

std::string_view trim_unicode_space_end(std::string_view text) {
  for (;;) {
    // The last character starts at most three bytes before the last byte.
    bool trimmed = false;
    // Tries tails of 1 to 4 bytes, and the first that decodes to exactly its own length is the
    // last character. For text ending E3 80 80 (U+3000), the 1- and 2-byte tails start with a
    // continuation byte and fail, and the 3-byte tail decodes. If no tail decodes, trimming stops.
    for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
      const Utf8Char c = decode_utf8_char(text.substr(text.size() - length));
      if (c.length == length) {
        if (is_unicode_space(c.code)) {
          text.remove_suffix(length);
          trimmed = true;
        }
        break;
      }
    }
    if (!trimmed) return text;
  }
}

std::string_view trim_unicode_space(std::string_view text) {
  return trim_unicode_space_end(trim_unicode_space_start(text));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  // Compares lowercased copies of just the prefix-length start, so non-letter bytes must match
  // exactly.
  return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == ascii_lower(prefix);
}

}  // namespace tarnix
