/*
 * Tests json::Parser and the helpers built on it. These cover how found_text names each kind of
 * value, how strings are decoded, and where faults report their line and column. They also check
 * that objects keep every member in order, duplicates included, that capped shortens long text,
 * and that read_record applies the presence rules of a RecordSpec. Most cases parse one value into
 * a Document and inspect doc.root(); parse_value_text returns an optional fault text, which is
 * empty on success.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json_reader.hpp"

namespace tarnix::json {
namespace {

// The "found" text of the one value in `text`, or the parse fault.
std::string found_in(std::string_view text) {
  Document doc;
  Parser parser(text, doc);
  if (auto fault = parser.parse_value_text()) return "fault: " + *fault;
  return found_text(doc.root());
}

TEST(WireJsonReader, NamesNumbersAsTheServerDoes) {
  struct Case {
    const char* text;
    const char* found;
  };
  // Integers that fit u64 or i64 stay integers; any other number is floating point, printed with a
  // trailing .0 when whole. Values that underflow become zero but keep their sign. Only overflow
  // past the double range, as with 1e309, is a fault. A fault column is the byte where reading
  // stopped: "1e+x" fails at column 4, the x.
  const Case cases[] = {
      {"0", "integer `0`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      // Integers outside both 64-bit ranges, "-0", fractions and exponents are floating point.
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"-9223372036854775809", "floating point `-9223372036854776000.0`"},
      {"-0", "floating point `-0.0`"},
      {"1.0", "floating point `1.0`"},
      {"1E2", "floating point `100.0`"},
      {"2.5e-7", "floating point `0.00000025`"},
      {"1e21", "floating point `1000000000000000000000.0`"},
      {"0.30000000000000004", "floating point `0.30000000000000004`"},
      {"1e-400", "floating point `0.0`"},
      {"-1e-99999999999999999999", "floating point `-0.0`"},
      {"1e309", "fault: number out of range at line 1 column 5"},
      {"-", "fault: EOF while parsing a value at line 1 column 1"},
      {"-a", "fault: invalid number at line 1 column 2"},
      {"1e", "fault: EOF while parsing a value at line 1 column 2"},
      {"1e+x", "fault: invalid number at line 1 column 4"},
      {"1.e5", "fault: invalid number at line 1 column 3"},
      {"+1", "fault: expected value at line 1 column 1"},
      {".5", "fault: expected value at line 1 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(found_in(c.text), c.found) << c.text;
}

TEST(WireJsonReader, DecodesStrings) {
  struct Case {
    const char* text;
    std::string decoded;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("caf\u00e9 \ud83d\ude00 \u2028")", "caf\u00e9 \U0001F600 \u2028"},
      {R"("\u0000x")", std::string("\0x", 2)},
      {"\"S\u00e3o Paulo \U0001F600\"", "S\u00e3o Paulo \U0001F600"},
      {R"("a much longer text that crosses several eight-byte words \n before its escape")",
       "a much longer text that crosses several eight-byte words \n before its escape"},
  };
  for (const Case& c : cases) {
    Document doc;
    Parser parser(c.text, doc);
    ASSERT_FALSE(parser.parse_value_text().has_value()) << c.text;
    EXPECT_EQ(doc.root().text(), c.decoded) << c.text;
  }
}

TEST(WireJsonReader, CountsLinesAndColumnsInBytes) {
  // Columns count the bytes read on the current line, the offending byte included. Reading a
  // newline moves to the next line at column 0, which is where the first and last cases stop. The
  // two-byte é stops at column 1, after its first byte.
  EXPECT_EQ(found_in("{\n  \"a\": tru\n}"), "fault: expected ident at line 3 column 0");
  EXPECT_EQ(found_in("[\n1,\n\u00e9]"), "fault: expected value at line 3 column 1");
  EXPECT_EQ(found_in("[1]\n\n  x"), "fault: trailing characters at line 3 column 3");
  EXPECT_EQ(found_in("[1,\n"), "fault: EOF while parsing a value at line 2 column 0");
}

TEST(WireJsonReader, KeepsEveryMemberInTextOrder) {
  Document doc;
  // Both b members and the empty key survive: the object is kept as an ordered list of members,
  // not a map with unique keys.
  Parser parser(R"({"b":1,"a":[true,null,{}],"b":"x","":[]})", doc);
  ASSERT_FALSE(parser.parse_value_text().has_value());
  std::vector<std::string> seen;
  for (auto it = doc.root().begin(); it != doc.root().end(); ++it) {
    seen.push_back(std::string(it.key()) + "=" + found_text(it.value()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"b=integer `1`", "a=sequence", "b=string \"x\"", "=sequence"}));
  // One step from begin reaches the a member, whose array holds the three elements checked below;
  // the empty object among them is named map.
  const Value array = (++doc.root().begin()).value();
  std::vector<std::string> elements;
  for (Value v : array) elements.push_back(found_text(v));
  EXPECT_EQ(elements, (std::vector<std::string>{"boolean `true`", "null", "map"}));
}

TEST(WireJsonReader, CapsQuotedInputByCharacters) {
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\u00e9";
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "\u00e9";
  // capped counts characters, not bytes: 300 two-byte é are cut to 200 plus U+2026, and text of
  // exactly 200 characters is left as it is.
  EXPECT_EQ(capped(accents), expected + "\u2026");
  EXPECT_EQ(capped(expected), expected);
  EXPECT_EQ(found_in("\"\\u0085\\u007f\\u001b\""), "string \"\\u{85}\\u{7f}\\u{1b}\"");
}

// A record of the kind the settings file holds, read with the same rules as the server's records.
struct Sample {
  std::string name;
  std::optional<std::string> note;
  // count starts at 0, which is the value a Defaulted member keeps when its key is left out.
  std::uint32_t count = 0;
  bool operator==(const Sample&) const = default;
};
// The first name text follows "expected" in type faults, and the second follows it in length
// faults. Each field pairs a key with a Presence and a reader that fills one member. In the array
// form, elements are matched to these fields in this order.
constexpr RecordSpec<Sample, 3> SAMPLE{
    "struct Sample",
    "struct Sample with 3 elements",
    {{
        {"name", Presence::Required, [](Value v, Sample& s) { return read_text(v, s.name); }},
        {"note", Presence::Optional, [](Value v, Sample& s) { return read_optional_text(v, s.note); }},
        {"count", Presence::Defaulted, [](Value v, Sample& s) { return read_u32(v, s.count); }},
    }}};

TEST(WireJsonReader, RecordPresenceRules) {
  struct Case {
    const char* text;
    std::optional<Sample> expected;
    const char* fault;
  };
  // Required keys must appear. An Optional key may be missing from an object, leaving note as
  // nullopt. Keys may come in any order, and a repeated key is a fault even when both values
  // agree.
  const Case cases[] = {
      {R"({"name":"a"})", Sample{"a", std::nullopt, 0}, ""},
      {R"({"count":3,"note":"n","name":"a"})", Sample{"a", "n", 3}, ""},
      {R"(["a",null])", Sample{"a", std::nullopt, 0}, ""},
      // An optional member needs its element in the array form; a defaulted one may be left off.
      {R"(["a"])", std::nullopt, "invalid length 1, expected struct Sample with 3 elements"},
      {R"({"note":null})", std::nullopt, "missing field `name`"},
      {R"({"name":"a","note":null,"note":null})", std::nullopt, "duplicate field `note`"},
      {R"(true)", std::nullopt, "invalid type: boolean `true`, expected struct Sample"},
  };
  for (const Case& c : cases) {
    Document doc;
    Parser parser(c.text, doc);
    ASSERT_FALSE(parser.parse_value_text().has_value()) << c.text;
    Sample out;
    // read_record returns an optional fault text; out is compared only for cases that expect a
    // record.
    auto fault = read_record(doc.root(), SAMPLE, out);
    EXPECT_EQ(fault.value_or(""), c.fault) << c.text;
    if (c.expected) {
      EXPECT_EQ(out, *c.expected) << c.text;
    }
  }
}

}  // namespace
}  // namespace tarnix::json
