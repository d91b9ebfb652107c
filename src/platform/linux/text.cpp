/*
 * Checks UTF-8 one sequence at a time by its lead byte, copying valid sequences and writing the
 * replacement for each invalid one; Latin-1 bytes map directly to the code points U+0000 to
 * U+00FF.
 */
#include "platform/linux/text.hpp"

namespace tarnix::linux_text {

std::string valid_utf8(std::string_view s) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    const unsigned char c = byte(i);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    }
    if (len == 0) {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    // Only the second byte has a range that depends on the lead byte; the later ones are plain
    // continuation bytes.
    std::size_t good = 1;
    while (good < len && i + good < s.size()) {
      const unsigned char b = byte(i + good);
      const bool ok = good == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++good;
    }
    if (good == len) {
      out.append(s.substr(i, len));
    } else {
      // A cut or broken sequence counts as one invalid character up to where it broke.
      out += REPLACEMENT;
    }
    // Advancing by good starts again at the byte that broke the sequence: E2 28 gives one
    // replacement, then '(' is read as itself.
    i += good;
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      // Bytes 0x80 to 0xFF take two bytes: 0xE9 becomes C3 A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace tarnix::linux_text
