/*
 * Reads JSON text into the flat node list of a Document and turns values into typed fields or
 * fault messages. The Parser walks the text once, with pos_ as its cursor, and pushes one node per
 * value in document order: a container's node comes before its contents, and each object key comes
 * before its value. Strings are stored as offset and length, either into the input or into the
 * document's own buffer. A container stores its direct child count and the node count at its
 * closing bracket. Value and Iterator are a document pointer plus a node index that read those
 * nodes back, and the fault texts and field readers describe a value by its kind.
 */
#include "core/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/json_utf8.hpp"
#include "core/outside_text.hpp"

namespace tarnix::json {

// ---- Values ----

Kind Value::kind() const {
  // The accessors below read node fields without checking the kind, so callers check kind() first,
  // as the field readers at the end do.
  return doc_->node(index_).kind;
}
bool Value::boolean() const {
  return doc_->node(index_).flag;
}
std::uint64_t Value::u64() const {
  return doc_->node(index_).u;
}
std::int64_t Value::i64() const {
  return doc_->node(index_).i;
}
double Value::f64() const {
  return doc_->node(index_).f;
}
std::string_view Value::text() const {
  return doc_->string_at(index_);
}
std::size_t Value::size() const {
  const auto& n = doc_->node(index_);
  // For a container, span.a is the direct child count set in parse_array or parse_object; an
  // object's keys are not counted. Any other kind has size 0.
  return n.kind == Kind::Array || n.kind == Kind::Object ? n.span.a : 0;
}

Value::Iterator Value::begin() const {
  const bool members = kind() == Kind::Object;
  // An empty container starts at the same index that end() returns, so the loop runs zero times.
  // Otherwise the first child (or first key) is the node right after the container.
  return Iterator(doc_, size() == 0 ? doc_->next(index_) : index_ + 1, members);
}
Value::Iterator Value::end() const {
  return Iterator(doc_, doc_->next(index_), kind() == Kind::Object);
}

std::string_view Value::Iterator::key() const {
  // For an object the iterator sits on the key node; the value is the node that follows it.
  return doc_->string_at(index_);
}
Value::Iterator& Value::Iterator::operator++() {
  // Object members take two steps: skip past the key to its value, then past the value's nodes.
  // Array elements take one step.
  index_ = members_ ? doc_->next(index_ + 1) : doc_->next(index_);
  return *this;
}

std::string_view Document::string_at(std::size_t index) const {
  const Node& n = nodes_[index];
  // A decoded string's span indexes strings_, which may reallocate as it grows; that is why
  // offsets rather than pointers are kept.
  return n.own ? std::string_view(strings_).substr(n.span.a, n.span.b) : input_.substr(n.span.a, n.span.b);
}

// ---- Parser ----

Parser::Parser(std::string_view text, Document& doc) : text_(text), doc_(doc) {
  // Constructing a Parser clears the document, so all earlier Values of that document stop being
  // meaningful.
  doc_.clear(text);
  // Each value but the last takes two bytes at least (a digit and a comma, or the two brackets of an empty
  // container; a key and its colon take more), so a text never holds more nodes than this.
  node_bound_ = text.size() / 2 + 2;
  // Roughly one node per eight bytes of a typical message, so that the node list rarely grows.
  doc_.nodes_.reserve(std::min<std::size_t>(text.size() / 8 + 8, 4096));
}

bool Parser::refuse_too_long() {
  // Spans are stored as 32-bit values, so any text of 4 GiB or more is refused before parsing
  // starts.
  if (text_.size() < std::numeric_limits<std::uint32_t>::max()) return false;
  fault_ = "the text is too long to read";
  return true;
}

std::string position_suffix(std::string_view text, std::size_t consumed) {
  const std::string_view before = text.substr(0, consumed);
  const std::size_t last = before.rfind('\n');
  const std::size_t line_start = last == std::string_view::npos ? 0 : last + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < line_start; ++i) line += before[i] == '\n';
  return fmt::format(" at line {} column {}", line, consumed - line_start);
}

bool Parser::fail_at(std::string_view message, std::size_t consumed) {
  // Only the first fault is of interest: every parse step returns false straight up the call chain
  // after this.
  fault_.assign(message);
  fault_ += position_suffix(text_, consumed);
  return false;
}

int Parser::peek_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    // Only the four JSON whitespace bytes are skipped. The next byte is returned without being
    // consumed, as 0 to 255, or -1 at the end of the text.
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

std::size_t Parser::push(Kind kind) {
  std::vector<Document::Node>& nodes = doc_.nodes_;
  // Worked case: with size and capacity both 8 and node_bound_ 12, reserve asks for max(9, min(16,
  // 12)) = 12.
  if (nodes.size() == nodes.capacity()) {
    // Doubling, but never past what the text can hold: the last growth does not overshoot it.
    nodes.reserve(std::max(nodes.size() + 1, std::min(nodes.capacity() * 2, node_bound_)));
  }
  nodes.emplace_back().kind = kind;
  return nodes.size() - 1;
}

void Parser::set_span(std::size_t index, std::size_t a, std::size_t b) {
  // Both fit: the text is shorter than 4 GiB (refuse_too_long), and no count or offset exceeds its size.
  doc_.nodes_[index].span = {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
}

bool Parser::enter() {
  // The depth counter is restored only when a container closes normally; after a failure the parse
  // is abandoned anyway.
  if (--remaining_depth_ == 0) return fail_peek("recursion limit exceeded");
  // This consumes the opening bracket or brace.
  ++pos_;
  return true;
}

bool Parser::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return fail_here("EOF while parsing a value");
    // The byte that does not match is consumed, so the fault points just past it.
    if (text_[pos_++] != expected) return fail_here("expected ident");
  }
  return true;
}

bool Parser::parse_value() {
  const int c = peek_ws();
  switch (c) {
    case -1:
      return fail_peek("EOF while parsing a value");
    case 'n':
      // The first letter of each keyword is consumed here, and parse_ident checks the rest.
      ++pos_;
      if (!parse_ident("ull")) return false;
      push(Kind::Null);
      return true;
    case 't':
    case 'f': {
      ++pos_;
      if (!parse_ident(c == 't' ? std::string_view("rue") : std::string_view("alse"))) return false;
      doc_.nodes_[push(Kind::Bool)].flag = c == 't';
      return true;
    }
    case '-':
      // The minus sign is consumed before parse_number is called, and parse_number(false) steps
      // back one byte so the number's text includes it.
      ++pos_;
      return parse_number(false);
    case '"': {
      ++pos_;
      std::size_t offset = 0, length = 0;
      bool own = false;
      if (!parse_string(offset, length, own)) return false;
      const std::size_t index = push(Kind::String);
      set_span(index, offset, length);
      doc_.nodes_[index].own = own;
      return true;
    }
    case '[':
      return parse_array(nullptr);
    case '{':
      return parse_object(nullptr);
    default:
      // For a digit nothing is consumed yet, so parse_number sees it as the first character.
      if (c >= '0' && c <= '9') return parse_number(true);
      return fail_peek("expected value");
  }
}

// Arrays and objects. With `tagged`, the container is the message itself: the tag is its first element
// (array) or its "t" member (object), read by `parse_tag_value` and kept out of the held values.
bool Parser::parse_array(Tagged* tagged) {
  if (!enter()) return false;
  const std::size_t self = push(Kind::Array);
  std::size_t count = 0;
  bool have_tag = false;
  for (bool first = true;; first = false) {
    int c = peek_ws();
    // A closing bracket on the first pass is an empty array; on later passes it ends the list
    // after an element.
    if (c == ']') break;
    if (c == ',' && !first) {
      ++pos_;
      c = peek_ws();
    } else if (c == -1) {
      return fail_peek("EOF while parsing a list");
    } else if (!first) {
      return fail_peek("expected `,` or `]`");
    }
    // For example "[1,]": the comma is consumed, the next byte is ']', and the parse fails here.
    if (c == ']') return fail_peek("trailing comma");
    if (c == -1) return fail_peek("EOF while parsing a value");
    // The tag is read but pushes no node and is not counted, so the held array holds only the
    // values after the tag.
    if (tagged && first) {
      if (!parse_tag_value(tagged->tag)) return false;
      have_tag = true;
      continue;
    }
    if (!parse_value()) return false;
    ++count;
  }
  ++pos_;  // the closing bracket
  ++remaining_depth_;
  // span.b is the node count at the close, which is one past the last node of this array's
  // contents.
  set_span(self, count, doc_.nodes_.size());
  // This check runs after the whole container is read, so "[]" as a message fails here.
  if (tagged && !have_tag) return fail_here("missing field `t`");
  return true;
}

bool Parser::parse_colon() {
  const int c = peek_ws();
  if (c == ':') {
    ++pos_;
    return true;
  }
  return c == -1 ? fail_peek("EOF while parsing an object") : fail_peek("expected `:`");
}

bool Parser::parse_object(Tagged* tagged) {
  if (!enter()) return false;
  const std::size_t self = push(Kind::Object);
  std::size_t count = 0;
  bool have_tag = false;
  for (bool first = true;; first = false) {
    int c = peek_ws();
    if (c == '}') break;
    if (c == ',' && !first) {
      ++pos_;
      c = peek_ws();
    } else if (c == -1) {
      return fail_peek("EOF while parsing an object");
    } else if (!first) {
      return fail_peek("expected `,` or `}`");
    }
    if (c == '}') return fail_peek("trailing comma");
    if (c == -1) return fail_peek("EOF while parsing a value");
    // A key must be a string, so unquoted keys fail here.
    if (c != '"') return fail_peek("key must be a string");
    ++pos_;
    std::size_t offset = 0, length = 0;
    bool own = false;
    if (!parse_string(offset, length, own)) return false;
    // The key node is pushed before its value so the Iterator can pair them.
    const std::size_t key_index = push(Kind::String);
    set_span(key_index, offset, length);
    doc_.nodes_[key_index].own = own;
    if (tagged && doc_.string_at(key_index) == "t") {
      // The "t" key's node is removed again, so neither the tag nor its key appears among the held
      // members.
      doc_.nodes_.pop_back();
      // A second tag is refused as soon as its name is read.
      if (have_tag) return fail_here("duplicate field `t`");
      if (!parse_colon() || !parse_tag_value(tagged->tag)) return false;
      have_tag = true;
      continue;
    }
    if (!parse_colon() || !parse_value()) return false;
    ++count;
  }
  ++pos_;  // the closing brace
  ++remaining_depth_;
  set_span(self, count, doc_.nodes_.size());
  if (tagged && !have_tag) return fail_here("missing field `t`");
  return true;
}

bool Parser::parse_number(bool positive) {
  // Let start point at the '-' for negative numbers so that from_chars below gets the sign.
  const std::size_t start = positive ? pos_ : pos_ - 1;
  const std::size_t n = text_.size();
  auto digit = [&](std::size_t i) { return i < n && text_[i] >= '0' && text_[i] <= '9'; };
  if (pos_ >= n) return fail_here("EOF while parsing a value");
  const char first = text_[pos_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    // Leading zeros are refused: "01" fails, while "0", "0.5" and "0e1" pass.
    if (digit(pos_)) return fail_peek("invalid number");
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (digit(pos_)) {
      const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Once the next digit would pass 2^64 - 1, accumulation stops and the number is read as a
      // double. For example, 18446744073709551616 becomes an F64.
      if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + d;
      ++pos_;
    }
  } else {
    return fail_here("invalid number");
  }
  bool is_float = overflow;
  if (pos_ < n && text_[pos_] == '.') {
    ++pos_;
    // "1." at the end of the text is an EOF fault, while "1.x" is an invalid number.
    if (!digit(pos_)) return pos_ < n ? fail_peek("invalid number") : fail_peek("EOF while parsing a value");
    while (digit(pos_)) ++pos_;
    is_float = true;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n) return fail_here("EOF while parsing a value");
    if (!digit(pos_)) {
      // The bad byte after 'e' is consumed before failing, just as parse_ident does.
      ++pos_;
      return fail_here("invalid number");
    }
    while (digit(pos_)) ++pos_;
    is_float = true;
  }
  if (!is_float) {
    if (positive) {
      doc_.nodes_[push(Kind::U64)].u = significand;
      return true;
    }
    // Negative integers that fit an i64 stay integers; "-0" and anything below i64's range are floats.
    if (significand >= 1 && significand <= std::uint64_t{1} << 63) {
      // 0 - significand wraps in unsigned arithmetic and converts to the negative value. Magnitude
      // 2^63 gives exactly INT64_MIN, the largest magnitude accepted here.
      doc_.nodes_[push(Kind::I64)].i = static_cast<std::int64_t>(0 - significand);
      return true;
    }
  }
  const char* b = text_.data() + start;
  const char* e = text_.data() + pos_;
  double value = 0;
  const auto [ptr, ec] = std::from_chars(b, e, value);
  // A result out of range, or a partial read, falls back to strtod. For example, "1e400" gives
  // infinity and is refused, while "1e-400" reads as zero.
  if (ec == std::errc::result_out_of_range || ptr != e) {
    // Overflow is refused; underflow reads as zero (or the nearest subnormal).
    const std::string copy(b, e);
    value = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(value)) return fail_here("number out of range");
  }
  doc_.nodes_[push(Kind::F64)].f = value;
  return true;
}

bool Parser::parse_hex4(std::uint32_t& out) {
  // When fewer than four bytes remain, the cursor moves to the end, so the fault is reported at
  // the end of the text.
  if (text_.size() - pos_ < 4) {
    pos_ = text_.size();
    return fail_here("EOF while parsing a string");
  }
  out = 0;
  for (int i = 0; i < 4; ++i) {
    // Each hex digit is consumed before it is checked, so an invalid digit is included in the
    // reported position. For example, "00e9" reads as 0xE9.
    const char c = text_[pos_++];
    std::uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return fail_here("invalid escape");
    }
    out = out * 16 + d;
  }
  return true;
}

namespace {
// Standard UTF-8 encoding in one to four bytes. For example, 0xE9 becomes C3 A9. The largest value
// reaching here from a surrogate pair is 0x10FFFF.
void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}
}  // namespace

// Reads a string whose opening quotation mark is consumed. A string without escapes stays a view of the
// input; one with escapes is decoded into the document's own buffer.
bool Parser::parse_string(std::size_t& offset, std::size_t& length, bool& own) {
  const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t n = text_.size();
  std::size_t run = pos_;  // the start of the bytes not yet copied (decoded strings only)
  std::string& buf = doc_.strings_;
  std::size_t buf_start = 0;
  own = false;
  for (;;) {
    while (pos_ + 8 <= n && !word_needs_attention(data + pos_)) pos_ += 8;
    if (pos_ >= n) return fail_here("EOF while parsing a string");
    const unsigned char c = data[pos_];
    if (c == '"') {
      if (own) {
        // The bytes after the last escape are copied before the string is closed. The span then
        // covers everything appended since buf_start.
        buf.append(text_.data() + run, pos_ - run);
        offset = buf_start;
        length = buf.size() - buf_start;
      } else {
        offset = run;
        length = pos_ - run;
      }
      ++pos_;
      return true;
    }
    if (c < 0x20) {
      ++pos_;
      return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c >= 0x80) {
      // Multi-byte sequences are checked by utf8_sequence_length, where 0 means the sequence is
      // invalid. A valid sequence is skipped whole.
      const std::size_t len = utf8_sequence_length(data + pos_, n - pos_);
      if (len == 0) {
        ++pos_;
        return fail_here("invalid unicode code point");
      }
      pos_ += len;
      continue;
    }
    if (c != '\\') {
      ++pos_;
      continue;
    }
    // An escape: from here on the string is decoded into the buffer.
    if (!own) {
      own = true;
      buf_start = buf.size();
    }
    // The plain bytes since the last escape are copied before the escape's decoded character is
    // added.
    buf.append(text_.data() + run, pos_ - run);
    ++pos_;
    if (pos_ >= n) return fail_here("EOF while parsing a string");
    const char e = text_[pos_++];
    switch (e) {
      case '"':
        buf += '"';
        break;
      case '\\':
        buf += '\\';
        break;
      case '/':
        buf += '/';
        break;
      case 'b':
        buf += '\b';
        break;
      case 'f':
        buf += '\f';
        break;
      case 'n':
        buf += '\n';
        break;
      case 'r':
        buf += '\r';
        break;
      case 't':
        buf += '\t';
        break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!parse_hex4(cp)) return false;
        // A low surrogate with no high surrogate before it is refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ >= n) return fail_here("EOF while parsing a string");
          if (text_[pos_] != '\\') {
            ++pos_;
            return fail_here("unexpected end of hex escape");
          }
          ++pos_;
          if (pos_ >= n) return fail_here("EOF while parsing a string");
          if (text_[pos_] != 'u') {
            ++pos_;
            return fail_here("unexpected end of hex escape");
          }
          ++pos_;
          std::uint32_t low = 0;
          if (!parse_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_code_point(buf, cp);
        break;
      }
      default:
        return fail_here("invalid escape");
    }
    // Copying resumes after the escape.
    run = pos_;
  }
}

ReadFault Parser::parse_value_text() {
  // One complete value, then only whitespace up to the end of the text.
  if (refuse_too_long() || !parse_value()) return fault_;
  return finish();
}

ReadFault Parser::finish() {
  if (peek_ws() != -1) {
    fail_peek("trailing characters");
    return fault_;
  }
  return std::nullopt;
}

// The value of "t": a string, or a fault naming what stands there instead.
bool Parser::parse_tag_value(std::string& tag) {
  const int c = peek_ws();
  if (c == -1) return fail_peek("EOF while parsing a value");
  if (c == '"') {
    ++pos_;
    std::size_t offset = 0, length = 0;
    bool own = false;
    if (!parse_string(offset, length, own)) return false;
    // The tag is copied out of the input or the document buffer, so it stays valid after the
    // parse.
    tag.assign(own ? std::string_view(doc_.strings_).substr(offset, length) : text_.substr(offset, length));
    return true;
  }
  std::string found;
  if (c == '[') {
    found = "sequence";
  } else if (c == '{') {
    found = "map";
  } else if (c == 'n' || c == 't' || c == 'f' || c == '-' || (c >= '0' && c <= '9')) {
    // Parsed aside, so that its node does not join the held members.
    const std::size_t mark = doc_.nodes_.size();
    if (!parse_value()) return false;
    found = found_text(Value(&doc_, mark));
    doc_.nodes_.resize(mark);
  } else {
    return fail_peek("expected value");
  }
  return fail_here("invalid type: " + found + ", expected variant identifier");
}

ReadFault Parser::parse_tagged(std::string_view what, Tagged& out) {
  out = Tagged{};
  if (refuse_too_long()) return fault_;
  const int c = peek_ws();
  // Only an object or an array can be a message; which form was used is recorded in array_form.
  if (c == '{' || c == '[') {
    if (!(c == '{' ? parse_object(&out) : parse_array(&out))) return fault_;
    out.held = doc_.root();
    out.array_form = c == '[';
    return std::nullopt;
  }
  // Anything else is no message: a scalar is parsed to name it in the fault.
  if (!parse_value()) return fault_;
  fail_here("invalid type: " + found_text(doc_.root()) + ", expected " + std::string(what));
  return fault_;
}

// ---- Fault texts ----

std::string capped(std::string_view text) {
  // Text quoted in a fault is shortened to QUOTE_LIMIT by quote_outside_text.
  return quote_outside_text(text, QUOTE_LIMIT);
}

std::string float_text(double x) {
  // Zero is handled first so that its sign is kept, giving "0.0" or "-0.0".
  if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
  char buf[64];
  // The shortest round-trip scientific form is rewritten as plain decimal. For 1.5e-3 the digits
  // are "15" and the exponent is -3, so point is -2 and the result is "0." followed by "00" and
  // "15", that is "0.0015".
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (std::size_t k = i; k < e_at; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  int exponent = 0;
  // to_chars writes the exponent as "e+01" or "e-03". The '+' is skipped because from_chars does
  // not take it.
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  const long point = exponent + 1;  // digits before the decimal point
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string found_text(Value value) {
  switch (value.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return value.boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::U64:
      return fmt::format("integer `{}`", value.u64());
    case Kind::I64:
      return fmt::format("integer `{}`", value.i64());
    case Kind::F64:
      return "floating point `" + float_text(value.f64()) + "`";
    case Kind::String:
      return "string " + quote_outside_literal(value.text(), QUOTE_LIMIT);
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return {};
}

std::string invalid_type(Value value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found_text(value), expected);
}
std::string invalid_value(Value value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found_text(value), expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string missing_field(std::string_view key) {
  return fmt::format("missing field `{}`", key);
}
std::string duplicate_field(std::string_view key) {
  return fmt::format("duplicate field `{}`", key);
}
std::string elements_in_sequence(std::size_t count) {
  // Uses the singular form for a count of one.
  return count == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", count);
}

// ---- Field readers ----

ReadFault read_text(Value value, std::string& out) {
  if (value.kind() != Kind::String) return invalid_type(value, "a string");
  out.assign(value.text());
  return std::nullopt;
}

ReadFault read_u64(Value value, std::uint64_t& out) {
  switch (value.kind()) {
    case Kind::U64:
      out = value.u64();
      return std::nullopt;
    case Kind::I64:
      // A negative integer is a wrong value rather than a wrong type, while a float or a string is
      // a wrong type.
      return invalid_value(value, "u64");
    default:
      return invalid_type(value, "u64");
  }
}

ReadFault read_u32(Value value, std::uint32_t& out) {
  switch (value.kind()) {
    case Kind::U64:
      // For example, 4294967296 is refused with "invalid value: integer `4294967296`, expected
      // u32".
      if (value.u64() > std::numeric_limits<std::uint32_t>::max()) return invalid_value(value, "u32");
      out = static_cast<std::uint32_t>(value.u64());
      return std::nullopt;
    case Kind::I64:
      return invalid_value(value, "u32");
    default:
      return invalid_type(value, "u32");
  }
}

ReadFault read_bool(Value value, bool& out) {
  if (value.kind() != Kind::Bool) return invalid_type(value, "a boolean");
  out = value.boolean();
  return std::nullopt;
}

}  // namespace tarnix::json
