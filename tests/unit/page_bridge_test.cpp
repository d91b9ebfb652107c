/*
 * Checks the texts the core hands to the embedded page. page_status_json renders a PageStatus as a
 * six-member JSON object, and the script builders wrap JSON values in calls to window callbacks
 * that first test whether the callback exists. init_script fills the version and OS into a
 * template. Every expectation is an exact string, so a change in member order, escaping or script
 * wording shows up here as a failure.
 */
#include "core/page_bridge.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnix {
namespace {

// A default PageStatus writes every member: false for both flags, null for each optional text and
// [] for the accounts. Absent values are never dropped from the object.
TEST(PageStatusJson, WritesSixMembersInOrder) {
  EXPECT_EQ(page_status_json({}),
            R"({"signedIn":false,"pairing":false,"code":null,"account":null,"accounts":[],"app":null})");

  PageStatus asking;
  asking.pairing = true;
  EXPECT_EQ(page_status_json(asking),
            R"({"signedIn":false,"pairing":true,"code":null,"account":null,"accounts":[],"app":null})");

  PageStatus full;
  full.signed_in = true;
  full.pairing = true;
  full.code = "K7Q-2XM";
  full.account = "acme";
  // The quote in the second account is escaped as \" while '<' and '/' are written unchanged, so
  // "</script>" passes through as it is.
  full.accounts = {"acme", "b\"eta", "</script>"};
  full.app = "https://acme.example/app";
  EXPECT_EQ(page_status_json(full),
            R"({"signedIn":true,"pairing":true,"code":"K7Q-2XM","account":"acme",)"
            R"("accounts":["acme","b\"eta","</script>"],"app":"https://acme.example/app"})");
}

TEST(PageStatusJson, FallsBackToAnEmptyObjectForTextThatIsNotUtf8) {
  PageStatus status;
  status.accounts = {"ok", "bad \xFF"};
  // One account that is not UTF-8 replaces the whole object with {} rather than dropping only that
  // member. The same happens when app is a lone lead byte.
  EXPECT_EQ(page_status_json(status), "{}");
  status.accounts.clear();
  status.app = std::string("\xC3");
  EXPECT_EQ(page_status_json(status), "{}");
}

TEST(PageScripts, WriteTextsAsJsonStrings) {
  struct Case {
    std::string reason;
    std::string expected;
  };
  const Case cases[] = {
      {"say \"no\"\nnow", R"("say \"no\"\nnow")"},
      {"<b>é</b> / \\", R"("<b>é</b> / \\")"},
      {std::string("\x01\x1f\b\t\f\r", 6), R"("\u0001\u001f\b\t\f\r")"},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},  // U+2028 stays as it is
      {"", R"("")"},
      {"not \xC0\x80 utf-8", R"("")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join_error_script(c.reason),
              "window.__velmoraJoinError && window.__velmoraJoinError(" + c.expected + ");")
        << c.reason;
  }
}

TEST(PageScripts, ReplyAndStatusGoldens) {
  EXPECT_EQ(page_reply_script(7, {PageResult::Error{"The server said \"no\".\n"}}),
            R"(window.__velmoraReply && window.__velmoraReply(7, false, "The server said \"no\".\n");)");
  // The largest u64 id is written in full as a plain integer, so no float conversion may touch it.
  EXPECT_EQ(page_reply_script(18446744073709551615ull, {PageResult::Ok{"t<1>"}}),
            R"(window.__velmoraReply && window.__velmoraReply(18446744073709551615, true, "t<1>");)");
  PageStatus status;
  status.account = "a<b";
  EXPECT_EQ(page_status_script(status),
            R"(window.__velmoraStatus && window.__velmoraStatus({"signedIn":false,"pairing":false,)"
            R"("code":null,"account":"a<b","accounts":[],"app":null});)");
}

TEST(InitScript, FillsVersionAndOsAsJsonStrings) {
  const std::string script = init_script("0.3.6", "windows");
  EXPECT_NE(script.find(R"(version: "0.3.6",)"), std::string::npos);
  EXPECT_NE(script.find(R"(os: "windows",)"), std::string::npos);
  EXPECT_EQ(script.find("__VERSION__"), std::string::npos);
  EXPECT_EQ(script.find("__OS__"), std::string::npos);
  // The page message event name must appear in the script, while window.ipc must not appear at
  // all.
  EXPECT_NE(script.find(PAGE_MESSAGE_EVENT), std::string::npos);
  EXPECT_EQ(script.find("window.ipc"), std::string::npos);

  // A value is never read again for placeholders, and cannot leave its string.
  const std::string odd = init_script("1\"__OS__", "x\n");
  // The inserted version still contains __OS__ and a quote, yet only the quote is escaped and the
  // os member keeps its own value.
  EXPECT_NE(odd.find(R"(version: "1\"__OS__",)"), std::string::npos);
  EXPECT_NE(odd.find(R"(os: "x\n",)"), std::string::npos);
}

}  // namespace
}  // namespace tarnix
