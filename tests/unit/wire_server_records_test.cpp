/*
 * Checks the readers of server records (meetings, users and project lists) against JSON text. A
 * record may come as an object with named members in any order, or as an array by position that
 * may stop after its required elements. Optional members default when absent or null, unknown
 * members are skipped, and each refusal carries one exact fault text. read_json parses the text
 * into a json::Document and hands its root to the reader. fault_of does the same into a fresh
 * default record when only the fault matters.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/json_reader.hpp"
#include "core/server_records_reader.hpp"

namespace tarnix {
namespace {

// Parses `text` and reads it with `read`; gives the fault text, or "" when the record was read.
template <class Record, class Read>
std::string read_json(std::string_view text, Read read, Record& out) {
  // The document is filled by the parser and then read in place, so it must outlive the reader
  // call.
  json::Document doc;
  json::Parser parser(text, doc);
  // A parse failure is prefixed with "parse: ", so it can never match a reader's expected fault
  // text by accident.
  if (auto fault = parser.parse_value_text()) return "parse: " + *fault;
  auto fault = read(doc.root(), out);
  // The reader gives an optional fault; an empty result means the record was read.
  return fault ? *fault : "";
}

template <class Record, class Read>
std::string fault_of(std::string_view text, Read read) {
  // Record must be default-constructible, since each fault check starts from an empty one.
  Record out;
  return read_json(text, read, out);
}

TEST(WireServerRecords, MeetingDefaultsAndOptionalMembers) {
  struct Case {
    const char* text;
    Meeting expected;
  };
  // The four required members are set, endedAt and external are absent, and lines and captures are
  // zero: every shorter form in the cases below must land on exactly this.
  Meeting base{"m", "p", "T", 7, std::nullopt, 0, 0, std::nullopt};
  Meeting full = base;
  full.ended_at = 9;
  // 4294967295 is the largest u32, so the top of the range must be taken; 4294967296 is refused in
  // the next test.
  full.lines = 4294967295u;
  full.captures = 2;
  full.external = ExternalCall{
      User{"u", "n"}, "meet", "dev", Capturing{false, true, true}, false, Transcribing{true, std::nullopt}};
  // Explicit nulls for optional members equal absence, nested unknown members are skipped whole,
  // and an array may end after its four required elements. In the last case "transcribing" is the
  // one-element array [true], so its optional problem is left off.
  const Case cases[] = {
      {R"({"id":"m","projectId":"p","title":"T","startedAt":7})", base},
      {R"({"startedAt":7,"title":"T","projectId":"p","id":"m","endedAt":null,"external":null})", base},
      {R"({"id":"m","projectId":"p","title":"T","startedAt":7,"other":{"deep":[1,{"x":null}]},"more":[]})",
       base},
      {R"(["m","p","T",7])", base},
      {R"(["m","p","T",7,null,0,0,null])", base},
      {R"({"id":"m","projectId":"p","title":"T","startedAt":7,"endedAt":9,"lines":4294967295,"captures":2,)"
       R"("external":{"owner":["u","n"],"app":"meet","device":"dev","capturing":[false,true,true],)"
       R"("connected":false,"transcribing":{"ok":true,"problem":null}}})",
       full},
      {R"(["m","p","T",7,9,4294967295,2,[["u","n"],"meet","dev",{"mic":false,"system":true,"screen":true},false,[true]]])",
       full},
  };
  // Each case reads into a fresh Meeting, and the text is streamed so a failure names its case.
  for (const Case& c : cases) {
    Meeting out;
    EXPECT_EQ(read_json(c.text, read_meeting_record, out), "") << c.text;
    EXPECT_EQ(out, c.expected) << c.text;
  }
}

// The fault texts are compared whole, so any change in a reader's wording breaks these cases.
TEST(WireServerRecords, RefusesWithTheDocumentedTexts) {
  struct Case {
    const char* text;
    const char* fault;
  };
  // Member names are case-sensitive ("ProjectId" counts as missing), and with both id and title
  // missing the fault names `id`. Null for a required number is a type fault, not a default, and a
  // repeat is refused even when the second value is null. A short array names the struct and its
  // full length; a long one says "elements in sequence".
  const Case meetings[] = {
      {R"({"id":"m","projectId":"p","startedAt":7})", "missing field `title`"},
      {R"({"projectId":"p","startedAt":7})", "missing field `id`"},
      {R"({"id":"m","ProjectId":"p","title":"T","startedAt":7})", "missing field `projectId`"},
      {R"({"id":"m","projectId":"p","title":"T","startedAt":7,"lines":null})",
       "invalid type: null, expected u32"},
      {R"({"id":"m","projectId":"p","title":"T","startedAt":7,"lines":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":"m","projectId":"p","title":"T","startedAt":7,"lines":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"id":"m","projectId":"p","title":"T","startedAt":-7})",
       "invalid value: integer `-7`, expected u64"},
      {R"({"id":"m","projectId":"p","title":"T","startedAt":7.5})",
       "invalid type: floating point `7.5`, expected u64"},
      {R"({"id":"m","projectId":"p","title":"T","startedAt":7,"captures":1,"captures":1})",
       "duplicate field `captures`"},
      {R"({"id":"m","projectId":"p","title":"T","startedAt":7,"endedAt":1,"endedAt":null})",
       "duplicate field `endedAt`"},
      {R"({"id":"m","projectId":"p","title":"T","startedAt":7,"external":"zoom"})",
       "invalid type: string \"zoom\", expected struct ExternalCall"},
      {R"(["m","p","T"])", "invalid length 3, expected struct Meeting with 8 elements"},
      {R"(["m","p","T",7,null,0,0,null,1])", "invalid length 9, expected 8 elements in sequence"},
      {R"("m")", "invalid type: string \"m\", expected struct Meeting"},
      {R"(null)", "invalid type: null, expected struct Meeting"},
      {R"({"id":"m","projectId":"p","title":"T","startedAt":7,"external":{"owner":["u","n"],"app":"a","device":"d",)"
       R"("capturing":[true,true,true],"connected":1,"transcribing":[true]}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"id":"m","projectId":"p","title":"T","startedAt":7,"external":{"owner":["u","n"],"app":"a","device":"d",)"
       R"("capturing":[true,true],"connected":true,"transcribing":[true]}})",
       "invalid length 2, expected struct Capturing with 3 elements"},
      {R"({"id":"m","projectId":"p","title":"T","startedAt":7,"external":{"owner":["u","n"],"app":"a","device":"d",)"
       R"("capturing":[true,true,true],"connected":true,"transcribing":[]}})",
       "invalid length 0, expected struct Transcribing with 2 elements"},
      {R"({"id":"m","projectId":"p","title":"T","startedAt":7,"external":{"owner":["u","n"],"app":"a","device":"d",)"
       R"("capturing":[true,true,true],"connected":true,"transcribing":{"ok":true,"problem":5}}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"id":"m","projectId":"p","title":"T","startedAt":7,"external":{"owner":["u","n"],"app":"a","device":"d",)"
       R"("capturing":[true,true,true],"connected":true}})",
       "missing field `transcribing`"},
  };
  // Each Meeting case starts from a default record, so only the fault text is checked.
  for (const Case& c : meetings) EXPECT_EQ(fault_of<Meeting>(c.text, read_meeting_record), c.fault) << c.text;

  // User follows the same rules: repeats are refused, the array form needs exactly two elements,
  // and a non-record value names the struct.
  const Case users[] = {
      {R"({"id":"a","id":"b","name":"n"})", "duplicate field `id`"},
      {R"(["a"])", "invalid length 1, expected struct User with 2 elements"},
      {R"(["a","b","c"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(5)", "invalid type: integer `5`, expected struct User"},
      {R"({"id":"a","name":false})", "invalid type: boolean `false`, expected a string"},
  };
  for (const Case& c : users) EXPECT_EQ(fault_of<User>(c.text, read_user_record), c.fault) << c.text;

  // A project list must be an array; an object gives the "map" fault. A bad element fails the
  // whole list with that element's own fault.
  const Case lists[] = {
      {R"({"id":"a","name":"b"})", "invalid type: map, expected a sequence"},
      {R"([{"id":"a","name":"b"},{"id":"c"}])", "missing field `name`"},
      {R"([1])", "invalid type: integer `1`, expected struct Project"},
  };
  for (const Case& c : lists) {
    EXPECT_EQ(fault_of<std::vector<Project>>(c.text, read_project_list), c.fault) << c.text;
  }
}

// Reading replaces what the out value held: the stale project is gone after "[]". Elements keep
// the order of the text, whichever form each one takes.
TEST(WireServerRecords, ReadsUsersAndProjectListsInOrder) {
  User user;
  EXPECT_EQ(read_json(R"(["u1","Ana"])", read_user_record, user), "");
  EXPECT_EQ(user, (User{"u1", "Ana"}));
  std::vector<Project> projects{{"stale", "stale"}};
  EXPECT_EQ(read_json("[]", read_project_list, projects), "");
  EXPECT_TRUE(projects.empty());
  EXPECT_EQ(read_json(R"([{"name":"B","id":"b"},["a","A"]])", read_project_list, projects), "");
  EXPECT_EQ(projects, (std::vector<Project>{{"b", "B"}, {"a", "A"}}));
}

}  // namespace
}  // namespace tarnix
