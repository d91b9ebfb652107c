#pragma once
// Text that came from outside (a server, a page, another program) as it may stand in a log line or a
// printed line. Control characters, and the characters that reorder or break a line, are written as
// escapes, so that such text can neither forge a line of the log nor send a control sequence to the user's
// terminal, and it is cut after a number of characters, so that it cannot fill the log. The JSON reader's
// fault texts quote what they found by the same rule.
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnix {

// How many characters of outside text a log line or a printed line holds.
inline constexpr std::size_t OUTSIDE_TEXT_MAX_CHARS = 500;

// The text with every control character (U+0000 to U+001F, U+007F, U+0080 to U+009F) written as "\n",
// "\r", "\t", "\0" or "\u{hex}", the characters that reorder or break a line (the bidi embeddings,
// overrides and isolates U+202A to U+202E and U+2066 to U+2069, the separators U+2028 and U+2029) as
// "\u{hex}" too, and every byte that is not UTF-8 as "\x{hex}"; after `max_chars` characters it is cut
// and "…" follows.
std::string quote_outside_text(std::string_view text, std::size_t max_chars = OUTSIDE_TEXT_MAX_CHARS);

// The same as a string literal: between quotation marks, with `"` and `\` escaped too.
std::string quote_outside_literal(std::string_view text, std::size_t max_chars = OUTSIDE_TEXT_MAX_CHARS);

}  // namespace tarnix
