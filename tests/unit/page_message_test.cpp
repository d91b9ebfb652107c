/*
 * Checks parse_page_message, which turns a page's JSON text into a FromPage variant or refuses it
 * with nullopt, and build_page_status, which copies a CoreState into the PageStatus shown to
 * pages. Each case pairs one input text with the exact result expected. The cases cover the object
 * form keyed by "t", the positional array form, id ranges, duplicate members, surrounding white
 * space, invalid UTF-8 and nesting depth.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/page_bridge.hpp"
#include "core/state.hpp"

namespace tarnix {
namespace {

using P = FromPage;

// For depth 3 this gives {"t":"notify","x":[[]]}: the object is one level and each bracket pair
// adds one. depth - 1 sizes both strings, so callers pass a depth of at least 1.
std::string nested(int depth) {
  // A notify request whose unknown member nests `depth` levels in all (the request itself is one).
  return R"({"t":"notify","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST(ParsePageMessage, ReadsOrRefusesEachText) {
  struct Case {
    std::string text;
    std::optional<FromPage> expected;
  };
  // The rules the cases pin down are these. Unknown members may repeat. A known field, or the tag
  // itself, given twice refuses the message. null never counts as a text or an id. Only the exact
  // lowercase tags are accepted.
  const Case cases[] = {
      // The tag anywhere, unknown members ignored.
      {R"({"id":5,"t":"ticket"})", P{P::Ticket{5}}},
      {R"({"x":[1,{"y":null}],"t":"open","url":"https://a.example/","z":true})",
       P{P::Open{"https://a.example/"}}},
      {R"({"t":"pair","name":"extra","id":"x"})", P{P::Pair{}}},
      {R"({"t":"pair_page"})", P{P::PairPage{}}},
      {R"({"t":"cancel_pairing"})", P{P::CancelPairing{}}},
      {R"({"t":"join","name":"acme"})", P{P::Join{"acme"}}},
      {R"({"t":"account","name":"b\u00e9ta \"x\""})", P{P::Account{"béta \"x\""}}},
      {R"({"t":"add_account"})", P{P::AddAccount{}}},
      {R"({"t":"notify","x":1,"x":2})", P{P::Notify{}}},  // repeated unknown members are ignored too
      // Notify's texts default to "", but null is no text.
      {R"({"t":"notify"})", P{P::Notify{"", ""}}},
      {R"({"t":"notify","body":"b"})", P{P::Notify{"", "b"}}},
      {R"({"t":"notify","title":null,"body":"b"})", std::nullopt},
      {R"({"t":"notify","title":5})", std::nullopt},
      // Ids: whole numbers within u64, written without fraction or exponent.
      {R"({"t":"ticket","id":0})", P{P::Ticket{0}}},
      {R"({"t":"ticket","id":18446744073709551615})", P{P::Ticket{18446744073709551615ull}}},
      {R"({"t":"ticket","id":18446744073709551616})", std::nullopt},
      {R"({"t":"ticket","id":1.5})", std::nullopt},
      {R"({"t":"ticket","id":1.0})", std::nullopt},
      {R"({"t":"ticket","id":1e2})", std::nullopt},
      {R"({"t":"ticket","id":"1"})", std::nullopt},
      {R"({"t":"ticket","id":-1})", std::nullopt},
      {R"({"t":"ticket","id":-0})", std::nullopt},
      {R"({"t":"ticket","id":null})", std::nullopt},
      {R"({"t":"ticket"})", std::nullopt},
      // Required fields, fields given twice, the tag itself.
      {R"({"t":"open"})", std::nullopt},
      {R"({"t":"join","name":"a","name":"b"})", std::nullopt},
      {R"({"t":"join","name":null})", std::nullopt},
      {R"({"t":"pair","t":"pair"})", std::nullopt},
      {R"({"t":"Ticket","id":1})", std::nullopt},
      {R"({"t":"unknown"})", std::nullopt},
      {R"({"t":5})", std::nullopt},
      {R"({"name":"a"})", std::nullopt},
      // One JSON value, JSON white space around it only.
      {" \t\r\n{\"t\":\"pair\"}\n ", P{P::Pair{}}},
      {"\xC2\xA0{\"t\":\"pair\"}", std::nullopt},
      {"{\"t\":\"pair\"}\xC2\xA0", std::nullopt},
      {R"({"t":"pair"}{"t":"pair"})", std::nullopt},
      {R"({"t":"pair"} x)", std::nullopt},
      {R"("pair")", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
      {R"({"t":"pair",})", std::nullopt},
      {"{\"t\":\"join\",\"name\":\"a\xFF\"}", std::nullopt},
      // The array form: the tag first, then the fields in order.
      {R"(["ticket",7])", P{P::Ticket{7}}},
      {R"(["notify","t"])", P{P::Notify{"t", ""}}},
      {R"(["notify"])", P{P::Notify{"", ""}}},
      {R"(["join","acme"])", P{P::Join{"acme"}}},
      {R"(["pair"])", P{P::Pair{}}},
      {R"(["join"])", std::nullopt},
      {R"(["ticket",7,8])", std::nullopt},
      {R"(["pair",1])", std::nullopt},
      {R"([])", std::nullopt},
  };
  // A case passes only when the parser accepts or refuses exactly as listed, because an expected
  // nullopt equals only a refusal.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_page_message(c.text), c.expected) << c.text;
  }
}

TEST(ParsePageMessage, LimitsNesting) {
  // 127 levels still parse and 129 do not, so the nesting limit lies at 127 or 128. The
  // 100000-level text must also come back as a refusal.
  EXPECT_TRUE(parse_page_message(nested(127)).has_value());
  EXPECT_FALSE(parse_page_message(nested(129)).has_value());
  EXPECT_FALSE(parse_page_message(nested(100000)).has_value());
}

TEST(BuildPageStatus, CopiesWhatThePagesNeed) {
  CoreState state;
  // A fresh CoreState maps to the same value as a default PageStatus.
  EXPECT_EQ(build_page_status(state), PageStatus{});

  // With a token set, signed_in comes out true, but the token's text must never appear in the page
  // JSON; the find on "secret" checks this.
  state.token = "secret";
  state.account = "acme";
  state.account_names = {"acme", "beta"};
  state.app = "https://acme.example";
  // An Asking pairing sets pairing to true but leaves code null; only a Code pairing puts its text
  // into status.code.
  state.pairing = {PairingState::Asking{}};
  PageStatus status = build_page_status(state);
  EXPECT_TRUE(status.signed_in);
  EXPECT_TRUE(status.pairing);
  EXPECT_EQ(status.code, std::nullopt);
  EXPECT_EQ(status.account, "acme");
  EXPECT_EQ(status.accounts, (std::vector<std::string>{"acme", "beta"}));
  EXPECT_EQ(status.app, "https://acme.example");
  EXPECT_EQ(page_status_json(status).find("secret"), std::string::npos);

  state.pairing = {PairingState::Code{"K7Q-2XM", 99}};
  // Only the code text of the Code pairing reaches the status. Its second member, 99, is not
  // copied.
  EXPECT_EQ(build_page_status(state).code, "K7Q-2XM");
}

}  // namespace
}  // namespace tarnix
