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
      // What reorders a line (bidi embeddings, overrides, isolates) or breaks it (line and paragraph
      // separators) is escaped too; the characters beside those ranges are not.
      {"\xe2\x80\xae"
       "evil\xe2\x80\xac \xe2\x80\xaa\xe2\x80\xab\xe2\x80\xad",
       "\\u{202e}evil\\u{202c} \\u{202a}\\u{202b}\\u{202d}",
       "\\u{202e}evil\\u{202c} \\u{202a}\\u{202b}\\u{202d}"},
      {"\xe2\x81\xa6"
       "1\xe2\x81\xa7"
       "2\xe2\x81\xa8"
       "3\xe2\x81\xa9",
       "\\u{2066}1\\u{2067}2\\u{2068}3\\u{2069}", "\\u{2066}1\\u{2067}2\\u{2068}3\\u{2069}"},
      {"one\xe2\x80\xa8two\xe2\x80\xa9three", "one\\u{2028}two\\u{2029}three",
       "one\\u{2028}two\\u{2029}three"},
      {"\xe2\x80\xa7 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa",
       "\xe2\x80\xa7 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa",
       "\xe2\x80\xa7 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa"},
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
