#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarnix::json {

// The length of the well-formed UTF-8 sequence that starts at p (a non-ASCII lead byte), or 0 when the
// bytes there are not one: overlong forms, surrogates and values above U+10FFFF are refused, as JSON text
// must be valid Unicode.
inline std::size_t utf8_sequence_length(const unsigned char* p, std::size_t left) {
  const unsigned char c = p[0];
  auto cont = [&](std::size_t i) { return i < left && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate halves
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Eight bytes at once: whether any of them is below 0x20, a quotation mark, a backslash or non-ASCII,
// the only bytes a JSON string writer or reader must look at one by one.
inline bool word_needs_attention(const unsigned char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
  const std::uint64_t below_space = (x - ONES * 0x20) & ~x;
  const std::uint64_t q = x ^ (ONES * '"');
  const std::uint64_t quote = (q - ONES) & ~q;
  const std::uint64_t b = x ^ (ONES * '\\');
  const std::uint64_t backslash = (b - ONES) & ~b;
  return ((below_space | quote | backslash) & HIGH) != 0 || (x & HIGH) != 0;
}

}  // namespace tarnix::json
