/*
 * Checks how the state machine handles web-ticket requests. At most eight requests wait, and a
 * request made without a token is refused at once. Server answers are paired with waiting requests
 * in arrival order, and a refusal is notified at most once per quiet period. Each test feeds
 * events through the shared fixtures and compares the debug texts of the resulting effects.
 */
#include <gtest/gtest.h>

#include "core/state.hpp"
#include "tests/unit/state_fixtures.hpp"

namespace tarnix {
namespace {

using test::Texts;
using S = ServerMessage;

// signed_in has no Ready connection, so requests only queue and send nothing. The ninth request
// pushes out id 1, which is answered as refused, and ids 2 through 9 remain with 2 at the front.
TEST(Tickets, NinthWaitingRequestRefusesTheOldest) {
  CoreState s = test::signed_in();
  for (std::uint64_t id = 1; id <= 8; ++id) EXPECT_EQ(test::feed(s, CoreEvent::TicketRequested{id}), Texts{});
  EXPECT_EQ(test::feed(s, CoreEvent::TicketRequested{9}),
            Texts{"WebTicket(#1, refused: Too many sign-ins were waiting.)"});
  EXPECT_EQ(s.waiting_tickets.size(), 8u);
  EXPECT_EQ(s.waiting_tickets.front(), 2u);
}

TEST(Tickets, AnswersPairByOrderAtTheLimit) {
  CoreState s = test::ready();
  for (std::uint64_t id = 1; id <= 8; ++id) {
    // On a Ready connection each request sends one web_ticket message at once.
    EXPECT_EQ(test::feed(s, CoreEvent::TicketRequested{id}), Texts{"Send(web_ticket)"});
  }
  EXPECT_EQ(test::feed(s, CoreEvent::TicketRequested{9}),
            (Texts{"WebTicket(#1, refused: Too many sign-ins were waiting.)", "Send(web_ticket)"}));
  // The ninth request dropped id 1, so this first server answer goes to id 2, the oldest request
  // still waiting.
  const auto effects =
      handle_event(s, CoreEvent{CoreEvent::FromServer{{S::WebTicket{"tk-2", std::nullopt, std::nullopt}}}}, 10);
  ASSERT_EQ(effects.size(), 1u);
  const auto& granted = std::get<Effect::WebTicket>(effects[0].kind);
  EXPECT_EQ(granted.id, 2u);
  EXPECT_FALSE(granted.refused);
  EXPECT_EQ(granted.text, "tk-2");
}

// A request without a token is refused within the same call and never enters waiting_tickets, so
// it cannot push out another request.
TEST(Tickets, WithoutTokenRefusedAtOnceAndNotCounted) {
  CoreState s = test::signed_in();
  s.token.reset();
  EXPECT_EQ(test::feed(s, CoreEvent::TicketRequested{1}),
            Texts{"WebTicket(#1, refused: This computer is not connected to Velmora yet.)"});
  EXPECT_TRUE(s.waiting_tickets.empty());
}

TEST(Tickets, RefusalsAreNotifiedOncePerTenMinutes) {
  CoreState s = test::ready();
  // Each call queues a request whose id is its time and then answers it. An absent ticket means
  // refusal: two effects when the refusal is notified, one inside the quiet period.
  const auto refuse = [&](std::uint64_t now, std::optional<std::string> ticket = std::nullopt) {
    test::feed(s, CoreEvent::TicketRequested{now});
    return test::feed_server(s, S::WebTicket{std::move(ticket), std::nullopt, std::nullopt}, now);
  };
  const std::string notice = "Notify(Velmora's window could not sign in: Velmora did not let this window sign in.)";
  // An empty ticket string counts as a refusal too.
  EXPECT_EQ(refuse(1'000'000, std::string("")),
            (Texts{notice, "WebTicket(#1000000, refused: Velmora did not let this window sign in.)"}));
  // 599'999 ms after the first notice, so no Notify; 1'600'000 is exactly 600'000 ms later and
  // notifies again.
  EXPECT_EQ(refuse(1'599'999).size(), 1u);
  EXPECT_EQ(refuse(1'600'000).size(), 2u);
  // A granted ticket clears the quiet period, so the refusal 1 ms later notifies again.
  refuse(1'600'001, std::string("tk"));
  EXPECT_EQ(refuse(1'600'002).size(), 2u);
  // An answer with no request waiting produces no effects.
  EXPECT_EQ(test::feed_server(s, S::WebTicket{std::string("tk"), std::nullopt, std::nullopt}), Texts{});
}

// The answer's third field is the reason. An absent reason, an empty one, or one of only
// whitespace (including non-ASCII spaces) gives the default sentence; any other reason is shown
// untrimmed.
TEST(Tickets, AnAbsentOrBlankReasonGivesTheDefaultSentence) {
  const std::string fallback = "Velmora did not let this window sign in.";
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, fallback},
      {std::string(""), fallback},
      {std::string(" \t\u00a0\u2003 "), fallback},
      {std::string(" Not now. "), " Not now. "},
  };
  std::uint64_t now = 1'000'000;
  for (const auto& [reason, shown] : cases) {
    CoreState s = test::ready();
    test::feed(s, CoreEvent::TicketRequested{1});
    EXPECT_EQ(test::feed_server(s, S::WebTicket{std::nullopt, std::nullopt, reason}, now += 700'000),
              (Texts{"Notify(Velmora's window could not sign in: " + shown + ")",
                     "WebTicket(#1, refused: " + shown + ")"}))
        << shown;
  }
}

}  // namespace
}  // namespace tarnix
