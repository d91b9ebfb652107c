#pragma once
#include <string_view>

namespace tarnix {

// White space as Unicode defines it (the White_Space property): the ASCII blanks and controls
// U+0009–U+000D and U+0020, and U+0085, U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
bool is_unicode_space(char32_t c);

// The UTF-8 text without the white space at its start, at its end, or at both ends. Bytes that are
// not valid UTF-8 are never white space.
std::string_view trim_unicode_space_start(std::string_view text);
std::string_view trim_unicode_space_end(std::string_view text);
std::string_view trim_unicode_space(std::string_view text);

// The length in bytes of the valid UTF-8 character at the start of the text and its code point,
// or a length of 0 when the text does not start with one (empty, a stray or cut byte, an
// over-long form, a surrogate or a value above U+10FFFF).
struct Utf8Char {
  char32_t code = 0;
  std::size_t length = 0;
};
Utf8Char decode_utf8_char(std::string_view text);

// Lower-cases (or upper-cases) the ASCII letters of a text; every other byte stays.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Whether the text starts with the prefix, comparing ASCII letters without regard to case.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix);

}  // namespace tarnix
