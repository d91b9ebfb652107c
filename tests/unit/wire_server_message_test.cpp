/*
 * Tests read_server_message, which turns one text into either a ServerMessage or a fault string.
 * In the object form, the t key picks the kind and the other keys may come in any order. In the
 * array form, the tag comes first and the fields follow by position. The refusal tests pin exact
 * fault texts: syntax faults end with a line and column, field faults do not. Further tests cover
 * the nesting limit, and how long or special input is quoted inside a fault.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/server_message.hpp"

namespace tarnix {
namespace {

using M = ServerMessage;

// Returns the fault text, or "(read)" when the text was accepted, so an accepted message can never
// equal an expected fault.
std::string fault_of(std::string_view text) {
  auto result = read_server_message(text);
  if (auto* fault = std::get_if<std::string>(&result)) return *fault;
  return "(read)";
}

// On refusal this records a failure and returns Unknown, so the loop goes on to the next case
// instead of std::get throwing.
ServerMessage message_of(std::string_view text) {
  auto result = read_server_message(text);
  if (auto* fault = std::get_if<std::string>(&result)) {
    ADD_FAILURE() << text << " was refused: " << *fault;
    return ServerMessage{M::Unknown{}};
  }
  return std::get<ServerMessage>(result);
}

// Fills only the members a minimal meeting message carries; the rest keep their defaults, which is
// what the reader leaves for keys that are absent.
Meeting meeting(std::string id) {
  Meeting m;
  m.id = std::move(id);
  m.project_id = "p1";
  m.title = "Standup";
  m.started_at = 1700000000000;
  return m;
}

TEST(WireServerMessage, ReadsEveryKind) {
  // full sets every optional meeting member to match full_json below, so the welcome case also
  // checks the nested external call, capturing and transcribing.
  Meeting full = meeting("m1");
  full.ended_at = 1700000100000;
  full.lines = 12;
  full.captures = 3;
  full.external = ExternalCall{User{"u2", "Ana"},
                               "zoom",
                               "ana-laptop",
                               Capturing{true, true, false},
                               true,
                               Transcribing{false, "no credits"}};
  const std::string full_json =
      R"({"id":"m1","projectId":"p1","title":"Standup","startedAt":1700000000000,"endedAt":1700000100000,)"
      R"("lines":12,"captures":3,"external":{"owner":{"id":"u2","name":"Ana"},"app":"zoom",)"
      R"("device":"ana-laptop","capturing":{"mic":true,"system":true,"screen":false},"connected":true,)"
      R"("transcribing":{"ok":false,"problem":"no credits"}}})";
  struct Case {
    std::string text;
    ServerMessage expected;
  };
  // These cases show several reading rules. A missing optional member such as web reads as
  // nullopt, and a struct such as user may be given as an array. An agent kind may be a string or
  // a one-key map whose value is null or an empty map. Every web_ticket member is optional, so
  // absent and null give the same defaults, and expiresAt takes the full u64 range. Tags compare
  // exactly, so "Pong", the empty tag and unknown tags all read as Unknown, without checking their
  // other keys, repeated or not.
  const Case cases[] = {
      {R"({"t":"pair_code","code":"ABCD-1234","expiresAt":1700000000000,"web":"https://v.example/pair"})",
       {M::PairCode{"ABCD-1234", 1700000000000, "https://v.example/pair"}}},
      {R"({"code":"AB","expiresAt":5,"t":"pair_code"})", {M::PairCode{"AB", 5, std::nullopt}}},
      {R"({"t":"paired","token":"tok","user":{"id":"u1","name":"Bo"},"deviceId":"d1"})",
       {M::Paired{"tok", User{"u1", "Bo"}, "d1"}}},
      {R"({"t":"welcome","user":{"id":"u1","name":"Bo"},"deviceId":"d1","projects":[{"id":"p1","name":"One"},)"
       R"({"id":"p2","name":"Two"}],"meeting":)" +
           full_json + R"(,"lastProjectId":"p2","web":"https://v.example"})",
       {M::Welcome{User{"u1", "Bo"}, "d1", {{"p1", "One"}, {"p2", "Two"}}, full, "p2", "https://v.example"}}},
      {R"({"t":"welcome","user":["u1","Bo"],"deviceId":"d1","projects":[],"meeting":null})",
       {M::Welcome{User{"u1", "Bo"}, "d1", {}, std::nullopt, std::nullopt, std::nullopt}}},
      {R"({"t":"denied","reason":"revoked"})", {M::Denied{"revoked"}}},
      {R"({"t":"projects","projects":[["p1","One"]]})", {M::Projects{{{"p1", "One"}}}}},
      {R"({"t":"meeting","meeting":{"id":"m1","projectId":"p1","title":"Standup","startedAt":1700000000000}})",
       {M::Meeting{meeting("m1")}}},
      {R"({"t":"meeting_ended","meetingId":"m1","reason":"ended"})", {M::MeetingEnded{"m1", "ended"}}},
      {R"({"t":"agent","meetingId":"m1","kind":"suggested","text":"Ask about the budget"})",
       {M::Agent{"m1", AgentKind::Suggested, "Ask about the budget"}}},
      {R"({"t":"agent","meetingId":"m1","kind":{"said":null},"text":"hi"})",
       {M::Agent{"m1", AgentKind::Said, "hi"}}},
      {R"({"t":"agent","meetingId":"m1","kind":{"suggested":{}},"text":"hi"})",
       {M::Agent{"m1", AgentKind::Suggested, "hi"}}},
      {R"({"t":"error","message":"slow down"})", {M::Error{"slow down"}}},
      {R"({"t":"web_ticket","ticket":"tk","expiresAt":18446744073709551615,"reason":null})",
       {M::WebTicket{"tk", 18446744073709551615ULL, std::nullopt}}},
      {R"({"t":"web_ticket"})", {M::WebTicket{}}},
      {R"({"t":"web_ticket","ticket":null,"expiresAt":null,"reason":null})", {M::WebTicket{}}},
      {R"({"t":"update","version":"0.4.0","url":"https://v.example/dl"})",
       {M::Update{"0.4.0", "https://v.example/dl"}}},
      {R"({"t":"pong"})", {M::Pong{}}},
      {R"({"x":[1,{"y":null}],"t":"pong","z":{"a":[]},"w":null})", {M::Pong{}}},
      {R"({"t":"Pong","code":1})", {M::Unknown{}}},
      {R"({"t":""})", {M::Unknown{}}},
      {R"({"t":"presence","user":17,"user":[]})", {M::Unknown{}}},
      // Keys and tags compare after escapes are decoded; keys of other kinds are ignored, repeated or not.
      {R"({"\u0074":"p\u006Fng"})", {M::Pong{}}},
      {R"({"t":"paired","code":1,"code":2,"token":"t","user":["u","n"],"deviceId":"d"})",
       {M::Paired{"t", User{"u", "n"}, "d"}}},
      // Array form.
      {R"(["pair_code","AB",5])", {M::PairCode{"AB", 5, std::nullopt}}},
      {R"(["welcome",["u","n"],"d",[],null,null])", {M::Welcome{User{"u", "n"}, "d", {}, {}, {}, {}}}},
      {R"(["web_ticket"])", {M::WebTicket{}}},
      {R"(["pong"])", {M::Pong{}}},
      // White space around the message.
      {" \t\r\n{\"t\":\"pong\"}\n\r", {M::Pong{}}},
  };
  // ServerMessage compares with ==, so each read value, nested meeting included, is checked whole.
  for (const Case& c : cases) {
    EXPECT_EQ(message_of(c.text), c.expected) << c.text;
  }
}

// A syntax fault anywhere, even in keys the chosen kind ignores, is reported with its position
// before any field is read. Field faults carry no position, and they win over trailing characters.
TEST(WireServerMessage, RefusesWithTheDocumentedTexts) {
  // Positions count bytes on the line, the last byte read included. A top-level scalar is refused
  // once it has been read, so 12 ends at column 2. A missing t is reported where the object
  // closes, column 12 for {"code":"x"}, and a repeated t right after its second key, column 15.
  struct Case {
    std::string text;
    std::string fault;
  };
  // Numbers are judged against the target type. Anything that parsed as floating point, including
  // -0, 1e3 and integers past u64, is a type fault for a u64, while a negative integer is a value
  // fault. In the array form, too few elements name the variant and how many fields follow its
  // tag; too many give the plain sequence text. Pong and unknown tags take zero elements.
  const Case cases[] = {
      // First step: the text itself; the position follows.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"x", "expected value at line 1 column 1"},
      {R"("pong")",
       "invalid type: string \"pong\", expected internally tagged enum ServerMessage at line 1 column 6"},
      {"12", "invalid type: integer `12`, expected internally tagged enum ServerMessage at line 1 column 2"},
      {"-1.5",
       "invalid type: floating point `-1.5`, expected internally tagged enum ServerMessage at line 1 column "
       "4"},
      {"true",
       "invalid type: boolean `true`, expected internally tagged enum ServerMessage at line 1 column 4"},
      {"null", "invalid type: null, expected internally tagged enum ServerMessage at line 1 column 4"},
      {"{}", "missing field `t` at line 1 column 2"},
      {"[]", "missing field `t` at line 1 column 2"},
      {R"({"code":"x"})", "missing field `t` at line 1 column 12"},
      {R"({"t":"pong","t":"pong"})", "duplicate field `t` at line 1 column 15"},
      {R"({"t":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 6"},
      {R"({"t":null})", "invalid type: null, expected variant identifier at line 1 column 9"},
      {R"({"t":-2})", "invalid type: integer `-2`, expected variant identifier at line 1 column 7"},
      {R"({"t":["pong"]})", "invalid type: sequence, expected variant identifier at line 1 column 5"},
      {R"([{}])", "invalid type: map, expected variant identifier at line 1 column 1"},
      {R"({"t":"pong","a":[1,2,]})", "trailing comma at line 1 column 22"},
      {R"({"t":"pong","a":[1,2,})", "expected value at line 1 column 22"},
      {R"({"t":"pong",})", "trailing comma at line 1 column 13"},
      {R"({"t":"pong" "a":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({"t":"pong",5:1})", "key must be a string at line 1 column 13"},
      {R"({"t" "pong"})", "expected `:` at line 1 column 6"},
      {R"({"t":"pong")", "EOF while parsing an object at line 1 column 11"},
      {R"({"t":"pong","a":[1)", "EOF while parsing a list at line 1 column 18"},
      {R"({"t":"pong","a":"x)", "EOF while parsing a string at line 1 column 18"},
      {R"({"t":"pong","a":tru})", "expected ident at line 1 column 20"},
      {R"({"t":"pong","a":01})", "invalid number at line 1 column 18"},
      {R"({"t":"pong","a":1.})", "invalid number at line 1 column 19"},
      {R"({"t":"pong","a":1e400})", "number out of range at line 1 column 21"},
      {R"({"t":"pong","a":"\q"})", "invalid escape at line 1 column 19"},
      {"{\"t\":\"pong\",\"a\":\"\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
      {R"({"t":"pong","a":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 23"},
      {R"({"t":"pong","a":"\ud800x"})", "unexpected end of hex escape at line 1 column 24"},
      {"{\"t\":\"pong\",\"a\":\"\xC0\xAF\"}", "invalid unicode code point at line 1 column 18"},
      {"{\"t\":\"pong\"}\n{", "trailing characters at line 2 column 1"},
      {"{\"t\":\"pong\"} x", "trailing characters at line 1 column 14"},
      // A syntax fault anywhere wins over a fault of the fields, which would come later.
      {R"({"t":"denied","a":[})", "expected value at line 1 column 20"},
      // Second step: no position.
      {R"({"t":"pair_code","code":"AB"})", "missing field `expiresAt`"},
      {R"({"t":"pair_code"})", "missing field `code`"},
      {R"({"t":"pair_code","code":"A","code":"B","expiresAt":1})", "duplicate field `code`"},
      {R"({"t":"pair_code","code":"A","expiresAt":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"t":"pair_code","code":"A","expiresAt":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"t":"pair_code","code":"A","expiresAt":1e3})",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"({"t":"pair_code","code":"A","expiresAt":18446744073709551616})",
       "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {R"({"t":"pair_code","code":"A","expiresAt":-0})", "invalid type: floating point `-0.0`, expected u64"},
      {R"({"t":"pair_code","code":"A","expiresAt":"5"})", "invalid type: string \"5\", expected u64"},
      {R"({"t":"pair_code","code":7,"expiresAt":"5"})", "invalid type: integer `7`, expected a string"},
      {R"({"t":"welcome","user":["u","n"],"deviceId":"d"})", "missing field `projects`"},
      {R"({"t":"welcome","user":["u","n"],"deviceId":"d","projects":null})",
       "invalid type: null, expected a sequence"},
      {R"({"t":"welcome","user":null,"deviceId":"d","projects":[]})",
       "invalid type: null, expected struct User"},
      {R"({"t":"welcome","user":["u","n"],"deviceId":"d","projects":[{"id":"p"}]})", "missing field `name`"},
      {R"({"t":"error","message":null})", "invalid type: null, expected a string"},
      {R"({"t":"agent","meetingId":"m","kind":"Said","text":"x"})",
       "unknown variant `Said`, expected `said` or `suggested`"},
      {R"({"t":"agent","meetingId":"m","kind":{},"text":"x"})",
       "invalid value: map, expected map with a single key"},
      {R"({"t":"agent","meetingId":"m","kind":{"said":null,"suggested":null},"text":"x"})",
       "invalid value: map, expected map with a single key"},
      {R"({"t":"agent","meetingId":"m","kind":{"said":1},"text":"x"})",
       "invalid type: integer `1`, expected unit"},
      {R"({"t":"agent","meetingId":"m","kind":{"shout":1},"text":"x"})",
       "unknown variant `shout`, expected `said` or `suggested`"},
      {R"({"t":"agent","meetingId":"m","kind":["said"],"text":"x"})",
       "invalid type: sequence, expected string or map"},
      {R"({"t":"agent","meetingId":"m","kind":null,"text":"x"})",
       "invalid type: null, expected string or map"},
      {R"({"t":"web_ticket","expiresAt":true})", "invalid type: boolean `true`, expected u64"},
      // A fault in the fields wins over trailing characters.
      {R"({"t":"denied"} x)", "missing field `reason`"},
      // Array form.
      {R"(["pair_code","AB"])",
       "invalid length 1, expected struct variant ServerMessage::PairCode with 3 elements"},
      {R"(["pair_code","AB",5,null,1])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["welcome",["u","n"],"d",[],null])",
       "invalid length 4, expected struct variant ServerMessage::Welcome with 6 elements"},
      {R"(["denied"])", "invalid length 0, expected struct variant ServerMessage::Denied with 1 element"},
      {R"(["denied","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["pong",1,2])", "invalid length 2, expected 0 elements in sequence"},
      {R"(["nobody",{}])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["web_ticket",null,null,null,null])", "invalid length 4, expected 3 elements in sequence"},
  };
  // Each fault is compared whole, position included.
  for (const Case& c : cases) {
    EXPECT_EQ(fault_of(c.text), c.fault) << c.text;
  }
}

// The limit counts every open object or array, the message's own included: 127 levels read, 128
// fail. For nested(128), the 16-byte prefix is followed by 127 brackets, and the last of them, the
// 128th level, is byte 143. The fault comes at that bracket, so deeper input stops at the same
// column. In the array form, ["pong", is 8 bytes, so its 128th level falls at byte 135.
TEST(WireServerMessage, NestingStopsAt127Levels) {
  auto nested = [](int levels) {
    // The message's own object is the first level.
    std::string text = R"({"t":"pong","a":)";
    text += std::string(static_cast<std::size_t>(levels - 1), '[');
    // Every bracket is closed again, so the text is otherwise valid and any fault can only come
    // from depth.
    text += std::string(static_cast<std::size_t>(levels - 1), ']');
    text += '}';
    return text;
  };
  EXPECT_EQ(message_of(nested(127)), ServerMessage{M::Pong{}});
  EXPECT_EQ(fault_of(nested(128)), "recursion limit exceeded at line 1 column 143");
  // Far deeper input ends at the same place.
  EXPECT_EQ(fault_of(nested(100000)), "recursion limit exceeded at line 1 column 143");
  // The array form counts the same way.
  EXPECT_EQ(fault_of("[\"pong\"," + std::string(127, '[')), "recursion limit exceeded at line 1 column 135");
}

// Quoted input in faults is cut to 200 characters plus an ellipsis, both in unknown variant names
// and in quoted strings, so a 100000-byte value still gives a short fault.
TEST(WireServerMessage, QuotesAtMostAFewHundredCharactersOfInput) {
  const std::string huge(100000, 'a');
  const std::string fault = fault_of(R"({"t":"agent","meetingId":"m","text":"x","kind":")" + huge + "\"}");
  EXPECT_EQ(fault, "unknown variant `" + std::string(200, 'a') + "\u2026`, expected `said` or `suggested`");
  EXPECT_EQ(fault_of(R"({"t":"pair_code","code":"a","expiresAt":")" + huge + "\"}"),
            "invalid type: string \"" + std::string(200, 'a') + "\u2026\", expected u64");
}

TEST(WireServerMessage, QuotesTextsEscaped) {
  EXPECT_EQ(fault_of(R"({"t":"pair_code","code":"a","expiresAt":"x\"\\\n\t\u0001\u00e9"})"),
            "invalid type: string \"x\\\"\\\\\\n\\t\\u{1}\u00e9\", expected u64");
}

}  // namespace
}  // namespace tarnix
