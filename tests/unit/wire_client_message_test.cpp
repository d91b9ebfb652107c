/*
 * Checks that write_client_message turns each ClientMessage kind into exactly the expected JSON
 * text. It also checks that strings are escaped only where JSON needs it, and that text which is
 * not valid UTF-8 is refused with a WriteError naming the member. A large capture written out is
 * parsed back through json::Parser to confirm its data arrives unchanged. Every test goes through
 * written, so success and failure both compare as plain strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/client_message.hpp"
#include "core/json_reader.hpp"

namespace tarnix {
namespace {

using C = ClientMessage;

// Folds the variant result into one string: the JSON on success, or the fault text behind an
// "error: " prefix. A refused message then fails as an unequal string instead of std::get
// throwing.
std::string written(const ClientMessage& message) {
  auto result = write_client_message(message);
  if (auto* fault = std::get_if<WriteError>(&result)) return "error: " + fault->text;
  return std::get<std::string>(result);
}

TEST(WireClientMessage, WritesEveryKindByteForByte) {
  const Device device{"ana-laptop", "linux", "0.3.6"};
  struct Case {
    ClientMessage message;
    std::string json;
  };
  // Optional members set to nullopt, such as title and lang, are left out of the object, while an
  // empty string is still written, as the lang "" case shows. Width and height span the whole u32
  // range, from 0 to 4294967295.
  const Case cases[] = {
      {{C::PairStart{device}},
       R"({"t":"pair_start","device":{"name":"ana-laptop","os":"linux","version":"0.3.6"}})"},
      {{C::Hello{"tok", device}},
       R"({"t":"hello","token":"tok","device":{"name":"ana-laptop","os":"linux","version":"0.3.6"}})"},
      {{C::Hello{"", Device{}}}, R"({"t":"hello","token":"","device":{"name":"","os":"","version":""}})"},
      {{C::MeetingStart{"p1", "zoom", std::nullopt, std::nullopt}},
       R"({"t":"meeting_start","projectId":"p1","app":"zoom"})"},
      {{C::MeetingStart{"p1", "system", std::nullopt, "pt-BR"}},
       R"({"t":"meeting_start","projectId":"p1","app":"system","lang":"pt-BR"})"},
      {{C::MeetingStart{"p1", "meet", "Weekly", ""}},
       R"({"t":"meeting_start","projectId":"p1","app":"meet","title":"Weekly","lang":""})"},
      {{C::MeetingResume{"m9"}}, R"({"t":"meeting_resume","meetingId":"m9"})"},
      {{C::MeetingEnd{}}, R"({"t":"meeting_end"})"},
      {{C::Capturing{Capturing{false, false, false}}},
       R"({"t":"capturing","mic":false,"system":false,"screen":false})"},
      {{C::Capturing{Capturing{true, false, true}}},
       R"({"t":"capturing","mic":true,"system":false,"screen":true})"},
      {{C::Capture{"image/jpeg", "/9j/4AAQ+==", 0, 4294967295u}},
       R"({"t":"capture","mediaType":"image/jpeg","data":"/9j/4AAQ+==","width":0,"height":4294967295})"},
      {{C::WebTicket{}}, R"({"t":"web_ticket"})"},
      {{C::Ping{}}, R"({"t":"ping"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(written(c.message), c.json) << kind_name(c.message);
  }
  // These sizes pin the exact bytes: {"t":"meeting_end"} is 19 characters, so nothing is added
  // before or after the object.
  EXPECT_EQ(written({C::MeetingEnd{}}).size(), 19u);
  EXPECT_EQ(written({C::WebTicket{}}).size(), 18u);
  EXPECT_EQ(written({C::Ping{}}).size(), 12u);
}

TEST(WireClientMessage, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab\rcr\bbs\fff", R"("line\nnext\ttab\rcr\bbs\fff")"},
      {std::string("nul\0unit\x1f"
                   "del\x7f",
                   13),
       "\"nul\\u0000unit\\u001fdel\x7f\""},
      {"S\u00e3o Paulo \u2013 caf\u00e9 \U0001F600 </script> \u2028",
       "\"S\u00e3o Paulo \u2013 caf\u00e9 \U0001F600 </script> \u2028\""},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(written({C::MeetingResume{c.text}}), R"({"t":"meeting_resume","meetingId":)" + c.json + "}")
        << c.text;
  }
}

TEST(WireClientMessage, InvalidUtf8FailsInsteadOfReachingTheServer) {
  // Each string breaks UTF-8 in a different way: a byte never used, a two-byte sequence cut short,
  // an over-long form, an encoded surrogate, a value above U+10FFFF, and a three-byte sequence cut
  // short after valid text.
  const std::string bad[] = {"\xff", "ab\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "ok \xe2\x82"};
  for (const std::string& text : bad) {
    EXPECT_EQ(written({C::MeetingStart{"p", "zoom", std::nullopt, text}}),
              "error: the text of `lang` is not valid UTF-8");
  }
  EXPECT_EQ(written({C::Hello{"t", Device{"caf\xe9", "linux", "1"}}}),
            "error: the text of `name` is not valid UTF-8");
}

TEST(WireClientMessage, LargeCaptureIsOneTextThatReadsBack) {
  std::string data;
  for (int i = 0; i < 10'000; ++i) data += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string json = written({C::Capture{"image/jpeg", data, 1920, 1080}});
  // The 77 bytes are everything except the data: tag, keys, quotes, mediaType and both numbers. So
  // the 640000 data bytes are written with no escapes or breaks.
  ASSERT_EQ(json.size(), data.size() + 77);
  json::Document doc;
  json::Parser parser(json, doc);
  ASSERT_FALSE(parser.parse_value_text().has_value());
  // Members come back in written order, so two steps from t pass mediaType and land on data.
  auto it = doc.root().begin();
  ++it;
  ++it;
  EXPECT_EQ(it.key(), "data");
  EXPECT_EQ(it.value().text(), data);
}

}  // namespace
}  // namespace tarnix
