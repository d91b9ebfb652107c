#include "core/outside_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnix {
namespace {

struct EscapeCase {
  std::string text;
  std::string plain;    // quote_outside_text
  std::string literal;  // quote_outside_literal, without its quotation marks
};

TEST(OutsideText, ControlCharactersBecomeEscapesAndNothingElseChanges) {
  const EscapeCase cases[] = {
      {"a forged\nINFO line\r", "a forged\\nINFO line\\r", "a forged\\nINFO line\\r"},
      {"\x1b[2J\x1b]0;title\x07", "\\u{1b}[2J\\u{1b}]0;title\\u{7}", "\\u{1b}[2J\\u{1b}]0;title\\u{7}"},
      {std::string("tab\tnul\0del\x7f", 12), "tab\\tnul\\0del\\u{7f}", "tab\\tnul\\0del\\u{7f}"},
      // C1 controls (an 8-bit CSI among them) are control characters too; other letters stay as they are.
      {"\xc2\x9b"
       "31m \xc2\x85 \xc2\xa0 \xc3\xa9 \xe2\x80\x9c",
       "\\u{9b}31m \\u{85} \xc2\xa0 \xc3\xa9 \xe2\x80\x9c",
       "\\u{9b}31m \\u{85} \xc2\xa0 \xc3\xa9 \xe2\x80\x9c"},
      // Bytes that are no UTF-8 cannot reach the terminal either.
      {"bad \xff\xc3 end", "bad \\x{ff}\\x{c3} end", "bad \\x{ff}\\x{c3} end"},
      {"say \"hi\" C:\\x", "say \"hi\" C:\\x", "say \\\"hi\\\" C:\\\\x"},
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(quote_outside_text(c.text), c.plain) << c.plain;
    EXPECT_EQ(quote_outside_literal(c.text), "\"" + c.literal + "\"") << c.literal;
  }
}

TEST(OutsideText, IsCutAfterItsCharactersNeverInsideOne) {
  std::string text(OUTSIDE_TEXT_MAX_CHARS - 1, 'a');
  text += "\xc3\xa9\n and more";
  const std::string quoted = quote_outside_text(text);
  EXPECT_EQ(quoted, std::string(OUTSIDE_TEXT_MAX_CHARS - 1, 'a') + "\xc3\xa9\xe2\x80\xa6");
  EXPECT_EQ(quote_outside_text("\n\n\n", 2), "\\n\\n\xe2\x80\xa6");
  EXPECT_EQ(quote_outside_text("abc", 3), "abc");
  EXPECT_EQ(quote_outside_literal("abcd", 3), "\"abc\xe2\x80\xa6\"");
  // A megabyte of text stays a short line.
  EXPECT_LE(quote_outside_text(std::string(1 << 20, '\x1b')).size(), OUTSIDE_TEXT_MAX_CHARS * 6 + 3);
}

}  // namespace
}  // namespace tarnix
