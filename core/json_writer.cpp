/*
 * Appends JSON text for strings and unsigned integers to an output string. `append_string` skips
 * plain bytes eight at a time with `word_needs_attention` and checks each non-ASCII sequence with
 * `utf8_sequence_length`. Unchanged bytes are copied in one append per run, made only before an
 * escape or at the end.
 */
#include "core/json_writer.hpp"

#include <charconv>

#include "core/json_utf8.hpp"

namespace tarnix::json {

bool append_string(std::string& out, std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out += '"';
  std::size_t run = 0;  // the start of the bytes that go as they are, not yet copied
  std::size_t i = 0;
  while (i < n) {
    while (i + 8 <= n && !word_needs_attention(data + i)) i += 8;
    if (i >= n) break;
    const unsigned char c = data[i];
    if (c >= 0x80) {
      const std::size_t len = utf8_sequence_length(data + i, n - i);
      // An invalid sequence stops at once; `out` keeps the opening quotation mark and any runs
      // already copied.
      if (len == 0) return false;
      i += len;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    // The bytes from `run` up to `i` need no escape and are copied here in one piece, before the
    // escape that follows them.
    out.append(text.data() + run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        const char escape[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
    // `run` moves past the escaped byte, so the next copy starts after it.
    run = ++i;
  }
  out.append(text.data() + run, n - run);
  out += '"';
  return true;
}

void append_u64(std::string& out, std::uint64_t value) {
  // Twenty bytes hold the longest value, 18446744073709551615, so `to_chars` always has room here.
  char buf[20];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

}  // namespace tarnix::json
