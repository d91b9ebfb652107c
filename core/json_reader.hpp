#pragma once
// Strict reading of JSON text from outside (server messages, page messages, the settings file).
//
// Reading is done in two steps. First the text is parsed whole into a `Document`, a flat list of nodes:
// every syntax fault, wherever it stands, is found here and its text ends with " at line {l} column {c}".
// Then typed readers walk `Value`s of the document and build records; their faults carry no position.
// The fault texts are part of the protocol's reading rules: callers log them as they are.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnix::json {

// A reading fault: absent when the reading succeeded, else the whole fault text.
using ReadFault = std::optional<std::string>;

// Containers may nest this deep; a container one level deeper is refused.
inline constexpr int MAX_DEPTH = 127;

// How many characters of a text taken from the input are quoted in a fault text, so that one message
// cannot put megabytes into a log line.
inline constexpr std::size_t QUOTE_LIMIT = 200;

enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

class Document;

// One value inside a `Document`; cheap to copy; valid while the document and its input text live.
class Value {
 public:
  Value() = default;
  Value(const Document* doc, std::size_t index) : doc_(doc), index_(index) {}

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool boolean() const;
  std::uint64_t u64() const;
  std::int64_t i64() const;
  double f64() const;
  // The decoded text of a string.
  std::string_view text() const;
  // The number of elements of an array or members of an object.
  std::size_t size() const;

  // Walks the elements of an array, or the members of an object (`key()` then gives each one's name).
  class Iterator {
   public:
    Iterator(const Document* doc, std::size_t index, bool members)
        : doc_(doc), index_(index), members_(members) {}
    // The member's name (objects only).
    std::string_view key() const;
    Value value() const { return Value(doc_, members_ ? index_ + 1 : index_); }
    Value operator*() const { return value(); }
    Iterator& operator++();
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    const Document* doc_;
    std::size_t index_;
    bool members_;
  };
  Iterator begin() const;
  Iterator end() const;

 private:
  friend class Document;
  const Document* doc_ = nullptr;
  std::size_t index_ = 0;
};

// A parsed JSON text: the nodes of its values in text order. Strings without escapes point into the
// input text, which must outlive the document.
//
// A node takes 16 bytes and every value takes at least two bytes of text ("0,"), so the nodes of a text
// never take more than eight times its size, and the list grows by doubling only up to that bound: the
// memory of a document stays within a small multiple of its text, whatever the text holds. Offsets are
// 32-bit: a text of 4 GiB or more is refused.
class Document {
 public:
  struct Node {
    struct Span {
      std::uint32_t a;  // string: offset; container: number of elements or members
      std::uint32_t b;  // string: length; container: the index one past its last node
    };
    union {
      Span span{0, 0};  // strings and containers
      std::uint64_t u;
      std::int64_t i;
      double f;
      bool flag;
    };
    Kind kind = Kind::Null;
    bool own = false;  // a string decoded into `strings_` rather than pointing into the input
  };

  Value root() const { return Value(this, 0); }
  const Node& node(std::size_t index) const { return nodes_[index]; }
  std::size_t next(std::size_t index) const {
    const Node& n = nodes_[index];
    return n.kind == Kind::Array || n.kind == Kind::Object ? n.span.b : index + 1;
  }
  std::string_view string_at(std::size_t index) const;
  void clear(std::string_view input) {
    input_ = input;
    nodes_.clear();
    strings_.clear();
  }

 private:
  friend class Parser;
  std::string_view input_;
  std::vector<Node> nodes_;
  std::string strings_;
};

// What the first step of reading a message tagged by "t" found: the decoded tag text, and the other
// members (object form) or the elements after the tag (array form), held as the document's root.
struct Tagged {
  std::string tag;
  Value held;
  bool array_form = false;
};

// The strict parser of one JSON text.
class Parser {
 public:
  Parser(std::string_view text, Document& doc);

  // Parses one JSON value (any kind) followed by white space only.
  ReadFault parse_value_text();

  // Parses one message tagged by "t", standing anywhere among the members of an object or first in an
  // array. `what` names the message type in the fault for a text that is no object or array (e.g.
  // "internally tagged enum ServerMessage"). Leaves any text after the message to `finish`, so that the
  // caller can build the message first and report its faults before trailing characters.
  ReadFault parse_tagged(std::string_view what, Tagged& out);

  // Refuses anything but white space after what was parsed.
  ReadFault finish();

 private:
  bool parse_value();
  bool parse_array(Tagged* tagged);
  bool parse_object(Tagged* tagged);
  bool parse_number(bool positive);
  bool parse_string(std::size_t& offset, std::size_t& length, bool& own);
  bool parse_hex4(std::uint32_t& out);
  bool parse_ident(std::string_view rest);
  bool parse_colon();
  bool parse_tag_value(std::string& tag);
  bool enter();
  int peek_ws();
  bool fail_at(std::string_view message, std::size_t consumed);
  bool fail_here(std::string_view message) { return fail_at(message, pos_); }
  bool fail_peek(std::string_view message) { return fail_at(message, pos_ < text_.size() ? pos_ + 1 : pos_); }
  std::size_t push(Kind kind);
  void set_span(std::size_t index, std::size_t a, std::size_t b);
  bool refuse_too_long();

  std::string_view text_;
  std::size_t pos_ = 0;
  Document& doc_;
  int remaining_depth_ = MAX_DEPTH + 1;
  std::size_t node_bound_ = 0;  // the most nodes the text can hold
  std::string fault_;
};

// " at line {line} column {column}" for the place after the first `consumed` bytes of `text`: lines are
// counted from 1 by line feeds, columns are bytes since the last line feed.
std::string position_suffix(std::string_view text, std::size_t consumed);

// Fault texts of the typed readers.
std::string found_text(Value value);  // "integer `5`", "string \"a\"", "map", ...
std::string invalid_type(Value value, std::string_view expected);
std::string invalid_value(Value value, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
// "{n} elements in sequence", or "1 element in sequence".
std::string elements_in_sequence(std::size_t count);
// A text from the input for a fault text, by the rule for outside text: control characters escaped, cut
// after QUOTE_LIMIT characters, then "…".
std::string capped(std::string_view text);
// Rust's way of showing a floating point number in a fault: shortest digits, never an exponent, and
// ".0" when there is no fraction ("1.5", "100.0", "-0.0").
std::string float_text(double x);

// Field readers: each reads one value by its type's rules.
ReadFault read_text(Value value, std::string& out);
ReadFault read_u64(Value value, std::uint64_t& out);
ReadFault read_u32(Value value, std::uint32_t& out);
ReadFault read_bool(Value value, bool& out);

// Null gives none; anything else is read by `read`.
template <class T, class Read>
ReadFault read_nullable(Value value, std::optional<T>& out, Read read) {
  if (value.is_null()) {
    out.reset();
    return std::nullopt;
  }
  return read(value, out.emplace());
}
inline ReadFault read_optional_text(Value value, std::optional<std::string>& out) {
  return read_nullable(value, out, read_text);
}
inline ReadFault read_optional_u64(Value value, std::optional<std::uint64_t>& out) {
  return read_nullable(value, out, read_u64);
}

// A JSON array whose elements are read in order by `read`; anything else is refused as not "a sequence".
template <class T, class Read>
ReadFault read_list(Value value, std::vector<T>& out, Read read) {
  if (value.kind() != Kind::Array) return invalid_type(value, "a sequence");
  out.clear();
  out.reserve(value.size());
  for (Value element : value) {
    if (auto fault = read(element, out.emplace_back())) return fault;
  }
  return std::nullopt;
}

// Records: an object (keys in any order, unknown keys skipped, a repeated known key refused) or an array
// holding the members by position.
enum class Presence : std::uint8_t {
  Required,   // refused when missing; needs its element in the array form
  Optional,   // none when missing; needs its element in the array form (null for none)
  Defaulted,  // its default when missing; may be left off at the end of the array form
};

template <class Record>
struct FieldSpec {
  std::string_view key;
  Presence presence;
  ReadFault (*read)(Value, Record&);
};

template <class Record, std::size_t N>
struct RecordSpec {
  std::string_view whole;       // "struct User": names the record when its value has the wrong type
  std::string_view array_form;  // "struct User with 2 elements": when the array form runs out
  std::array<FieldSpec<Record>, N> fields;
};

// Reads the members of an object or array value into `out` (already holding every default).
template <class Record, std::size_t N>
ReadFault read_fields(Value value, const RecordSpec<Record, N>& spec, Record& out) {
  static_assert(N <= 64);
  if (value.kind() == Kind::Object) {
    std::uint64_t seen = 0;
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string_view key = it.key();
      for (std::size_t f = 0; f < N; ++f) {
        if (spec.fields[f].key != key) continue;
        if (seen & (std::uint64_t{1} << f)) return duplicate_field(key);
        seen |= std::uint64_t{1} << f;
        if (auto fault = spec.fields[f].read(it.value(), out)) return fault;
        break;
      }
    }
    for (std::size_t f = 0; f < N; ++f) {
      if (spec.fields[f].presence == Presence::Required && !(seen & (std::uint64_t{1} << f))) {
        return missing_field(spec.fields[f].key);
      }
    }
    return std::nullopt;
  }
  // The array form.
  const std::size_t length = value.size();
  auto it = value.begin();
  for (std::size_t f = 0; f < N; ++f) {
    if (f >= length) {
      if (spec.fields[f].presence != Presence::Defaulted) return invalid_length(length, spec.array_form);
      continue;
    }
    if (auto fault = spec.fields[f].read(it.value(), out)) return fault;
    ++it;
  }
  if (length > N) return invalid_length(length, elements_in_sequence(N));
  return std::nullopt;
}

// Reads a whole record: an object or an array, anything else refused with the record's name.
template <class Record, std::size_t N>
ReadFault read_record(Value value, const RecordSpec<Record, N>& spec, Record& out) {
  if (value.kind() != Kind::Object && value.kind() != Kind::Array) return invalid_type(value, spec.whole);
  out = Record{};
  return read_fields(value, spec, out);
}

}  // namespace tarnix::json
