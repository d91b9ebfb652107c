#include "core/unicode_space.hpp"

#include <gtest/gtest.h>

namespace tarnix {
namespace {

TEST(UnicodeSpace, TrimsWhiteSpaceOfEveryKindAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\u00a0a b\u3000", "a b"},
      {"\u2000\u200a\u2028\u2029\u202f\u205f\u1680x\u0085", "x"},
      // Not white space: U+200B (zero width space), U+FEFF, U+180E.
      {"\u200bx\ufeff", "\u200bx\ufeff"},
      {"\u180ex", "\u180ex"},
      // A cut or stray byte is kept, and so is the space in front of it.
      {"x \xc2", "x \xc2"},
      {"x \xa0", "x \xa0"},
      {"\xa0 x", "\xa0 x"},
      // An over-long form of a space is not a space.
      {"\xc0\xa0x\xe0\x80\xa0", "\xc0\xa0x\xe0\x80\xa0"},
      {"\xf0\x9f\x99\x82 ", "\xf0\x9f\x99\x82"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(trim_unicode_space(text), expected) << text;
  }
  EXPECT_EQ(trim_unicode_space_start(" a "), "a ");
  EXPECT_EQ(trim_unicode_space_end(" a "), " a");
}

TEST(UnicodeSpace, DecodesOnlyValidCharacters) {
  struct Case {
    std::string text;
    char32_t code;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\u00e9x", 0xE9, 2},
      {"\u20ac", 0x20AC, 3},
      {"\U0010ffff", 0x10FFFF, 4},
      {"\xed\xa0\x80", 0, 0},
      {"\xf4\x90\x80\x80", 0, 0},
      {"\xc1\xbf", 0, 0},
      {"\xe2\x82", 0, 0},
      {"\x80", 0, 0},
      {"\xff", 0, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    const Utf8Char got = decode_utf8_char(c.text);
    EXPECT_EQ(got.length, c.length) << c.text;
    if (c.length != 0) {
      EXPECT_EQ(got.code, c.code) << c.text;
    }
  }
}

}  // namespace
}  // namespace tarnix
