/*
 * Tests the core's event handling: each case builds a CoreState, usually from the test::signed_in
 * or test::ready fixtures, feeds it one event through test::feed or test::feed_menu, and compares
 * the effects it returns, rendered by effect_debug, with an expected list of texts. The same state
 * object is changed in place, so later checks also read the fields the event left behind. The
 * optional last argument is the current time, which is what drives the deadline cases.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/state.hpp"
#include "tests/unit/state_fixtures.hpp"

namespace tarnix {
namespace {

using test::Texts;

// effect_debug hides the saved token and the ticket secret behind an ellipsis. A refusal reason is
// shown only when the ticket's refused flag is true. Send shows only the message kind, and a
// StartListening with no call reads as the whole computer.
TEST(EffectDebug, TextsHideSecrets) {
  const std::pair<Effect, std::string> cases[] = {
      {{Effect::SaveToken{"tok-secret"}}, "SaveToken(\u2026)"},
      {{Effect::WebTicket{7, false, "ticket-secret"}}, "WebTicket(#7, \u2026)"},
      {{Effect::WebTicket{8, true, "No."}}, "WebTicket(#8, refused: No.)"},
      {{Effect::Send{{ClientMessage::Hello{"tok-secret", {}}}}}, "Send(hello)"},
      {{Effect::StartListening{3, std::nullopt, false}}, "StartListening(#3, whole computer, screen false)"},
      {{Effect::StartListening{4, test::call("zoom", 9), true}}, "StartListening(#4, zoom, screen true)"},
      {{Effect::StartScreen{4, test::call("meet", 9)}}, "StartScreen(#4, meet)"},
      {{Effect::StopScreen{4}}, "StopScreen(#4)"},
      {{Effect::Stream{true}}, "Stream(true)"},
      {{Effect::Notify{"T", "B"}}, "Notify(T: B)"},
      {{Effect::OfferUpdate{"T", "B", "https://u"}}, "OfferUpdate(T: https://u)"},
      {{Effect::Join{{"acme", "wss://x", "https://y"}}}, "Join(acme)"},
      {{Effect::Add{{"acme", "wss://x", "https://y"}}}, "Add(acme)"},
      {{Effect::Quit{}}, "Quit"},
  };
  // Each pair is an effect and the exact text it must render to.
  for (const auto& [effect, text] : cases) EXPECT_EQ(effect_debug(effect), text);
}

// A default-constructed state is the start: session counter 0, closed connection, no pairing, not
// listening and no stopped meeting.
TEST(CoreState, FreshStateIsTheStateAtStart) {
  const CoreState s;
  EXPECT_EQ(s.last_session, 0u);
  EXPECT_EQ(s.connection, ConnectionStatus::Closed);
  EXPECT_TRUE(s.pairing.is_none());
  EXPECT_FALSE(s.listening);
  EXPECT_TRUE(std::holds_alternative<StoppedMeeting::Nothing>(s.stopped_meeting.kind));
}

// Each row sets the four start choices on a signed-in state. Pairing at start forgets any token,
// then connects. The second row, with pairing and no token, yields Connect, RefreshTray,
// RefreshTray. With no account, ShowJoin takes the place of Connect.
TEST(Started, EffectsByStartChoices) {
  struct Case {
    bool pair_at_start, token, show_window, account;
    Texts expected;
  };
  const Case cases[] = {
      {true, true, true, true, {"ForgetToken", "Connect", "RefreshTray", "ShowWindow", "RefreshTray"}},
      {true, false, false, true, {"Connect", "RefreshTray", "RefreshTray"}},
      {false, true, false, true, {"Connect", "RefreshTray"}},
      {false, false, true, true, {"ShowWindow", "RefreshTray"}},
      {false, false, false, true, {"RefreshTray"}},
      // No account to pair with: the join page instead of a connection to nowhere.
      {true, false, false, false, {"ShowJoin", "RefreshTray"}},
  };
  // A fresh fixture per row keeps one row's changes out of the next.
  for (const Case& c : cases) {
    CoreState s = test::signed_in();
    s.pair_at_start = c.pair_at_start;
    s.show_window_at_start = c.show_window;
    if (!c.token) s.token.reset();
    if (!c.account) s.account.reset();
    EXPECT_EQ(test::feed(s, CoreEvent::Started{}), c.expected);
    // Pairing at start must leave no token, whether or not one was set before.
    if (c.pair_at_start) {
      EXPECT_FALSE(s.token);
    }
  }
}

// Opening a connection has three outcomes. With a token it sends hello and marks the connection
// Open. With no token but a pairing ask it sends pair_start. With neither it disconnects and the
// status stays Closed.
TEST(Connection, OpenedSaysHelloPairsOrGivesUp) {
  CoreState s = test::signed_in();
  EXPECT_EQ(test::feed(s, CoreEvent::ConnectionOpened{}), (Texts{"Send(hello)", "RefreshTray"}));
  EXPECT_EQ(s.connection, ConnectionStatus::Open);

  s = test::signed_in();
  s.token.reset();
  s.pairing = {PairingState::Asking{}};
  EXPECT_EQ(test::feed(s, CoreEvent::ConnectionOpened{}), (Texts{"Send(pair_start)", "RefreshTray"}));

  s = test::signed_in();
  s.token.reset();
  EXPECT_EQ(test::feed(s, CoreEvent::ConnectionOpened{}), (Texts{"Disconnect", "RefreshTray"}));
  EXPECT_EQ(s.connection, ConnectionStatus::Closed);
}

// Losing the connection refuses only the tickets in flight, in their order. Waiting tickets stay
// queued, and listening goes on with meeting_asked cleared.
TEST(Connection, LostRefusesTicketsInFlightAndForgetsTheMeetingAsk) {
  CoreState s = test::ready();
  s.tickets_in_flight = {4, 5};
  s.waiting_tickets = {6};
  // Listening to the whole system sets meeting_asked, which the assert checks before the loss.
  test::feed_menu(s, MenuId::ListenSystem{});
  ASSERT_TRUE(s.listening && s.listening->meeting_asked);
  EXPECT_EQ(test::feed(s, CoreEvent::ConnectionLost{}),
            (Texts{"WebTicket(#4, refused: The connection to Velmora dropped.)",
                   "WebTicket(#5, refused: The connection to Velmora dropped.)", "RefreshTray"}));
  EXPECT_EQ(s.connection, ConnectionStatus::Closed);
  EXPECT_FALSE(s.listening->meeting_asked);
  EXPECT_EQ(s.waiting_tickets, (std::deque<std::uint64_t>{6}));
}

// The list is compared in order: the same list twice gives no effect, while the same names
// reordered count as a change.
TEST(Microphones, OnlyAChangeRefreshes) {
  CoreState s;
  EXPECT_EQ(test::feed(s, CoreEvent::MicrophonesChanged{{"A", "B"}}), Texts{"RefreshTray"});
  EXPECT_EQ(test::feed(s, CoreEvent::MicrophonesChanged{{"A", "B"}}), Texts{});
  EXPECT_EQ(test::feed(s, CoreEvent::MicrophonesChanged{{"B", "A"}}), Texts{"RefreshTray"});
}

// JoinResolved carries either an address, which yields Add, or an error text, which is passed to
// JoinRefused as it stands. Once listening, even a good address is refused.
TEST(JoinResolved, AddsUnlessListening) {
  const AccountAddress address{"beta", "wss://beta-api.velmora.example/desktop", "https://beta.velmora.example"};
  CoreState s = test::ready();
  EXPECT_EQ(test::feed(s, CoreEvent::JoinResolved{address}), Texts{"Add(beta)"});
  EXPECT_EQ(test::feed(s, CoreEvent::JoinResolved{std::string("No server there.")}),
            Texts{"JoinRefused(No server there.)"});
  test::feed_menu(s, MenuId::ListenSystem{});
  EXPECT_EQ(test::feed(s, CoreEvent::JoinResolved{address}),
            Texts{"JoinRefused(Stop listening to the call first, then add the account.)"});
}

// The code's expiry time is inclusive: a tick at 4999 does nothing, while the tick at 5000
// disconnects, notifies and clears the pairing. In one-shot mode Quit is appended.
TEST(Tick, PairingCodeExpiresExactlyAtItsTime) {
  for (const bool one_shot : {false, true}) {
    CoreState s = test::signed_in();
    s.token.reset();
    s.one_shot = one_shot;
    s.connection = ConnectionStatus::Open;
    s.pairing = {PairingState::Code{"ABCD-1234", 5000}};
    EXPECT_EQ(test::feed(s, CoreEvent::Tick{}, 4999), Texts{});
    Texts expected = {"Disconnect",
                      "Notify(The pairing code expired: Choose \u201cConnect to Velmora\u2026\u201d to get a new one.)",
                      "RefreshTray"};
    if (one_shot) expected.push_back("Quit");
    EXPECT_EQ(test::feed(s, CoreEvent::Tick{}, 5000), expected);
    EXPECT_TRUE(s.pairing.is_none());
    EXPECT_EQ(s.connection, ConnectionStatus::Closed);
  }
}

// quit_at fires when reached and is then cleared, so it cannot fire twice. A tick at 4000
// refreshes the tray once listening began at 3000.
TEST(Tick, QuitDeadlineAndListeningRefresh) {
  CoreState s = test::ready();
  s.quit_at = 2000;
  EXPECT_EQ(test::feed(s, CoreEvent::Tick{}, 1999), Texts{});
  EXPECT_EQ(test::feed(s, CoreEvent::Tick{}, 2000), Texts{"Quit"});
  EXPECT_FALSE(s.quit_at);
  test::feed_menu(s, MenuId::ListenSystem{}, 3000);
  EXPECT_EQ(test::feed(s, CoreEvent::Tick{}, 4000), Texts{"RefreshTray"});
}

// Every menu id row: the state it starts from, the id, and the whole effect sequence.
TEST(Menu, EveryRow) {
  // A ready state with one call, pid 42, clicked at time 1000. This first listening session is
  // numbered 1, as the StartScreen(#1, …) row shows.
  const auto listening = [] {
    CoreState s = test::ready();
    s.calls = {test::call("zoom", 42)};
    handle_event(s, CoreEvent{CoreEvent::MenuClicked{MenuId{MenuId::Listen{42}}}}, 1000);
    return s;
  };
  // No token, an open connection and a code that expires far in the future, so the row's click
  // time of 2000 never expires it.
  const auto code_shown = [] {
    CoreState s = test::signed_in();
    s.token.reset();
    s.connection = ConnectionStatus::Open;
    s.pairing = {PairingState::Code{"ABCD-1234", 99'000'000}};
    return s;
  };
  struct Case {
    const char* name;
    std::function<CoreState()> state;
    MenuId::Kind id;
    Texts expected;
  };
  // Listening rows end the meeting and stop streaming before anything else. Sign out and Quit
  // therefore emit their own effects after a RefreshTray. "same" rows match the ready fixture's
  // project p1 and language en, so nothing changes.
  const Case cases[] = {
      {"pair without account", [] { CoreState s; return s; }, MenuId::Pair{}, {"ShowJoin"}},
      {"pair", [] { auto s = test::signed_in(); s.token.reset(); return s; }, MenuId::Pair{},
       {"Connect", "RefreshTray"}},
      {"pair on open connection",
       [] { auto s = test::signed_in(); s.token.reset(); s.connection = ConnectionStatus::Open; return s; },
       MenuId::Pair{}, {"Send(pair_start)", "RefreshTray"}},
      {"pair with token", test::signed_in, MenuId::Pair{}, {}},
      {"cancel without pairing", test::signed_in, MenuId::Cancel{}, {}},
      {"cancel", code_shown, MenuId::Cancel{}, {"Disconnect", "RefreshTray"}},
      {"pair page", code_shown, MenuId::PairPage{},
       {"OpenBrowser(https://acme.velmora.example/?pair=ABCD-1234)"}},
      {"pair page without code", test::signed_in, MenuId::PairPage{}, {}},
      {"listen unknown pid", test::ready, MenuId::Listen{7}, {}},
      {"stop when idle", test::ready, MenuId::Stop{}, {}},
      {"stop", listening, MenuId::Stop{},
       {"Send(meeting_end)", "Stream(false)", "StopListening",
        "Notify(Stopped listening: The meeting stays in Sales, in Velmora.)", "RefreshTray"}},
      {"project unknown", test::ready, MenuId::Project{"p9"}, {}},
      {"project same", test::ready, MenuId::Project{"p1"}, {}},
      {"project",
       [] { auto s = test::ready(); s.projects.push_back({"p2", "Ops"}); return s; }, MenuId::Project{"p2"},
       {"SaveSettings", "RefreshTray"}},
      {"lang empty", test::ready, MenuId::Lang{""}, {}},
      {"lang same", test::ready, MenuId::Lang{"en"}, {}},
      {"lang", test::ready, MenuId::Lang{"pt-BR"}, {"SaveSettings", "RefreshTray"}},
      {"screen idle", test::ready, MenuId::Screen{}, {"SaveSettings", "RefreshTray"}},
      {"screen on while listening", listening, MenuId::Screen{},
       {"SaveSettings", "StartScreen(#1, zoom)", "RefreshTray"}},
      {"screen off while listening", [&] { auto s = listening(); s.capture_screen = true; return s; },
       MenuId::Screen{}, {"SaveSettings", "StopScreen(#1)", "RefreshTray"}},
      {"auto", test::ready, MenuId::Auto{}, {"SaveSettings", "RefreshTray"}},
      {"mic same default", test::ready, MenuId::Mic{}, {}},
      {"mic named", test::ready, MenuId::Mic{"USB"}, {"SaveSettings", "RefreshTray"}},
      {"open in browser", test::ready, MenuId::Open{}, {"OpenBrowser(https://acme.velmora.example)"}},
      {"open window", [] { auto s = test::ready(); s.show_window_at_start = true; return s; }, MenuId::Open{},
       {"ShowWindow"}},
      {"update none", test::ready, MenuId::Update{}, {}},
      {"update", [] { auto s = test::ready(); s.offered_update = OfferedUpdate{"0.4", "https://dl/x"}; return s; },
       MenuId::Update{}, {"OpenBrowser(https://dl/x)"}},
      {"account current while listening", listening, MenuId::Account{"acme"}, {"ShowWindow"}},
      {"account other", [] { auto s = test::ready(); s.account_names.push_back("beta"); return s; },
       MenuId::Account{"beta"}, {"SwitchAccount(beta)"}},
      {"account unknown", test::ready, MenuId::Account{"zeta"}, {}},
      {"account while listening", listening, MenuId::Account{"beta"},
       {"Notify(Still listening to a call: Stop listening first, then change account.)"}},
      {"account add", test::ready, MenuId::AccountAdd{}, {"ShowJoin"}},
      {"account add while listening", listening, MenuId::AccountAdd{},
       {"Notify(Still listening to a call: Stop listening first, then add an account.)"}},
      {"join while listening", listening, MenuId::Join{"beta"},
       {"JoinRefused(Stop listening to the call first, then add the account.)"}},
      {"join current", test::ready, MenuId::Join{"acme"}, {"ShowWindow"}},
      {"join", test::ready, MenuId::Join{"beta"}, {"Join(beta)"}},
      {"sign out without token", [] { auto s = test::ready(); s.token.reset(); return s; }, MenuId::SignOut{}, {}},
      {"sign out", [] { auto s = test::ready(); s.waiting_tickets = {3}; return s; }, MenuId::SignOut{},
       {"WebTicket(#3, refused: This computer was disconnected from Velmora.)", "ForgetToken", "Disconnect",
        "RefreshTray"}},
      {"sign out while listening", listening, MenuId::SignOut{},
       {"Send(meeting_end)", "Stream(false)", "StopListening", "RefreshTray", "ForgetToken", "Disconnect",
        "RefreshTray"}},
      {"quit", test::ready, MenuId::Quit{}, {"Quit"}},
      {"quit while listening", listening, MenuId::Quit{},
       {"Send(meeting_end)", "Stream(false)", "StopListening", "RefreshTray", "Quit"}},
  };
  // Every click happens at time 2000, and a failure is reported with the row's name.
  for (const Case& c : cases) {
    CoreState s = c.state();
    EXPECT_EQ(test::feed_menu(s, c.id, 2000), c.expected) << c.name;
  }
}

// Signing out drops the token, the projects and the connection, but the project choice p1
// survives.
TEST(Menu, SignOutKeepsTheChosenProject) {
  CoreState s = test::ready();
  test::feed_menu(s, MenuId::SignOut{});
  EXPECT_EQ(s.project_id, "p1");
  EXPECT_TRUE(s.projects.empty());
  EXPECT_FALSE(s.token);
  EXPECT_EQ(s.connection, ConnectionStatus::Closed);
}

// An account name shaped like a host with a port and an @ part yields exactly one effect, a
// JoinRefused.
TEST(Menu, JoinRefusesAnAddressTheUserCannotMean) {
  CoreState s = test::ready();
  const Texts got = test::feed_menu(s, MenuId::Join{"acme.example.org:1@evil.test"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("JoinRefused(")) << got[0];
}

// choose_project takes the state, the server's last choice and an effect list. A current choice
// that is still listed is kept with no effects. An unknown one is replaced by the server's choice,
// with a Log and SaveSettings. With no current choice and an unknown server choice, the first
// project "a" is taken.
TEST(ChooseProject, KeepsAKnownChoiceElsePrefersTheServersLast) {
  CoreState s = test::ready();
  s.projects = {{"a", "A"}, {"b", "B"}};
  std::vector<Effect> effects;
  s.project_id = "b";
  choose_project(s, std::string("a"), effects);
  EXPECT_EQ(s.project_id, "b");
  EXPECT_TRUE(effects.empty());

  s.project_id = "gone";
  choose_project(s, std::string("b"), effects);
  EXPECT_EQ(s.project_id, "b");
  EXPECT_EQ(test::debug_texts(effects),
            (Texts{"Log(Project gone is not one of yours on this server; using B.)", "SaveSettings"}));

  effects.clear();
  s.project_id.reset();
  choose_project(s, std::string("zzz"), effects);
  EXPECT_EQ(s.project_id, "a");
  EXPECT_EQ(test::debug_texts(effects), Texts{"SaveSettings"});
}

}  // namespace
}  // namespace tarnix
