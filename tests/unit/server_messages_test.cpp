/*
 * Feeds server messages into the core state machine through the test fixtures and checks the
 * effects it asks for, written as short texts, along with the state left behind. Each test builds
 * a CoreState with signed_in(), ready() or asking(), sets the connection status and other fields
 * by hand, then passes messages built by the welcome() and meeting() helpers. Effects come back in
 * a fixed order, which the expected lists pin down. Several tests feed a second message to show
 * that a repeat is ignored or handled differently.
 */
#include <gtest/gtest.h>

#include "core/state.hpp"
#include "tests/unit/state_fixtures.hpp"

namespace tarnix {
namespace {

using test::Texts;
using S = ServerMessage;

// A state waiting for a pairing code: signed in but without a token, with the socket open.
CoreState asking() {
  CoreState s = test::signed_in();
  s.token.reset();
  s.connection = ConnectionStatus::Open;
  s.pairing = {PairingState::Asking{}};
  return s;
}

S::Welcome welcome(std::optional<Meeting> meeting = std::nullopt) {
  return S::Welcome{User{"u1", "Ana"}, "d1", {Project{"p1", "Sales"}}, std::move(meeting), std::nullopt,
                    std::nullopt};
}

// Without app the meeting has no external call; with one it names that app and a set of capture
// flags. Either way it starts at 500.
Meeting meeting(std::string id, std::optional<std::string> app = std::nullopt) {
  Meeting m{std::move(id), "p1", "Standup", 500, std::nullopt, 0, 0, std::nullopt};
  if (app) m.external = ExternalCall{User{"u1", "Ana"}, *app, "desk", Capturing{true, true, false}, true, {true, {}}};
  return m;
}

TEST(ServerMessages, IgnoredOnAConnectionTheCoreGaveUp) {
  CoreState s = asking();
  s.connection = ConnectionStatus::Closed;
  // A Paired message over a closed connection yields no effects and stores no token.
  EXPECT_EQ(test::feed_server(s, S::Paired{"tok", User{"u", "Ana"}, "d"}), Texts{});
  EXPECT_FALSE(s.token);
}

TEST(PairCode, ExpiryIsKeptWithinThirtyMinutes) {
  const std::uint64_t now = 10'000'000;
  // Times are in milliseconds. An expiry after now and at most 1,800,000 later is kept, and
  // anything else becomes now + 600,000. So 31 minutes (1,860,000) falls back, and so do now and
  // now - 1.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {now + 600'000, now + 600'000},
      {now + 1'800'000, now + 1'800'000},
      {now + 1'800'001, now + 600'000},
      {now + 31 * 60'000, now + 600'000},
      {now, now + 600'000},
      {now - 1, now + 600'000},
  };
  for (const auto& [expires, kept] : cases) {
    CoreState s = asking();
    test::feed_server(s, S::PairCode{"abcd1234", expires, std::nullopt}, now);
    EXPECT_EQ(std::get<PairingState::Code>(s.pairing.kind).expires_at, kept) << expires;
  }
}

TEST(PairCode, ShowsTheCodeOnceAndReplacesIt) {
  CoreState s = asking();
  const Texts got = test::feed_server(s, S::PairCode{"abcd1234", 0, std::nullopt});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0].starts_with("OpenBrowser(")) << got[0];
  EXPECT_TRUE(got[1].starts_with("Log(Pairing code ABCD-1234: approve it at ")) << got[1];
  EXPECT_EQ(got[2],
            "Notify(Approve this computer in Velmora: Approve the code ABCD-1234 in Velmora, in your browser, to "
            "connect this computer.)");
  EXPECT_EQ(got[3], "RefreshTray");
  // A second code replaces the stored one, shown in upper case and split into two groups of four.
  test::feed_server(s, S::PairCode{"wxyz9876", 0, std::nullopt});
  EXPECT_EQ(std::get<PairingState::Code>(s.pairing.kind).code, "WXYZ-9876");

  CoreState idle = test::signed_in();
  idle.connection = ConnectionStatus::Open;
  // With no pairing asked, both the code and the web address it carries are ignored, so web_url
  // keeps the account's value.
  EXPECT_EQ(test::feed_server(idle, S::PairCode{"abcd1234", 0, std::string("https://evil.example")}), Texts{});
  EXPECT_EQ(idle.web_url, "https://acme.velmora.example");
}

TEST(Paired, KeepsTheTokenAndSaysHello) {
  CoreState s = asking();
  // handle_event is called directly to reach the effect payloads. The saved token and the hello
  // both carry the new token, while the debug text shows it elided.
  const auto effects = handle_event(s, CoreEvent{CoreEvent::FromServer{{S::Paired{"tok-new", {"u1", "Ana"}, "d"}}}}, 1);
  EXPECT_EQ(test::debug_texts(effects),
            (Texts{"SaveToken(\u2026)", "Send(hello)", "Notify(Connected to Velmora: Signed in as Ana.)",
                   "Log(Paired as Ana)", "RefreshTray"}));
  EXPECT_EQ(std::get<Effect::SaveToken>(effects[0].kind).token, "tok-new");
  EXPECT_EQ(std::get<ClientMessage::Hello>(std::get<Effect::Send>(effects[1].kind).message.kind).token, "tok-new");
  EXPECT_TRUE(s.pairing.is_none());
  EXPECT_EQ(s.connection, ConnectionStatus::Open);
  // Pairing is over, so a later Paired message changes nothing.
  EXPECT_EQ(test::feed_server(s, S::Paired{"tok-other", {"u1", "Ana"}, "d"}), Texts{});
  EXPECT_EQ(s.token, "tok-new");
}

TEST(Welcome, AsksWaitingTicketsFirstAndEndsWithRefresh) {
  CoreState s = test::signed_in();
  s.connection = ConnectionStatus::Open;
  s.waiting_tickets = {1, 2};
  // One web_ticket request goes out per waiting ticket before the settings are saved. The state
  // becomes Ready and the first project is chosen.
  EXPECT_EQ(test::feed_server(s, welcome()), (Texts{"Send(web_ticket)", "Send(web_ticket)", "SaveSettings",
                                                     "RefreshTray"}));
  EXPECT_EQ(s.connection, ConnectionStatus::Ready);
  EXPECT_EQ(s.project_id, "p1");
}

TEST(Welcome, ResumesTheServersMeetingWithTheDetectedCall) {
  CoreState s = test::signed_in();
  s.connection = ConnectionStatus::Open;
  s.capture_screen = true;
  s.last_session = 4;
  s.calls = {test::call("teams", 7), test::call("zoom", 42)};
  // The server's meeting is resumed, and listening restarts on the detected call whose app matches
  // it, with session number last_session + 1 = 5. The meeting's start of 500 is kept because it is
  // before now = 1000.
  EXPECT_EQ(test::feed_server(s, welcome(meeting("m1", "zoom")), 1000),
            (Texts{"SaveSettings", "Send(meeting_resume)", "StartListening(#5, zoom, screen true)",
                   "Notify(Listening again: Velmora started again during the Zoom call and goes on listening.)",
                   "RefreshTray"}));
  EXPECT_EQ(s.listening->started_at, 500u);
  EXPECT_TRUE(s.listening->meeting_asked);

  CoreState none = test::signed_in();
  none.connection = ConnectionStatus::Open;
  none.capture_screen = true;
  // With no call detected, listening covers the whole computer without the screen, and a start of
  // 500 after now = 100 is replaced by now.
  const Texts got = test::feed_server(none, welcome(meeting("m1", "zoom")), 100);
  EXPECT_EQ(got[2], "StartListening(#1, whole computer, screen false)");
  EXPECT_EQ(none.listening->started_at, 100u);  // a start in the future is not believed

  CoreState system = test::signed_in();
  system.connection = ConnectionStatus::Open;
  // A meeting without an external call is reported as computer audio.
  EXPECT_EQ(test::feed_server(system, welcome(meeting("m1")), 1000)[3],
            "Notify(Listening again: Velmora started again during the Computer audio call and goes on listening.)");
}

TEST(Welcome, ClosesAMeetingStoppedWhileOffline) {
  CoreState s = test::signed_in();
  s.connection = ConnectionStatus::Open;
  s.stopped_meeting = {StoppedMeeting::Meeting{"m1"}};
  // A meeting stopped while offline is resumed only to be ended at once, and no listening starts.
  // The matching MeetingEnded then clears the record.
  EXPECT_EQ(test::feed_server(s, welcome(meeting("m1", "zoom"))),
            (Texts{"SaveSettings", "Send(meeting_resume)", "Send(meeting_end)", "RefreshTray"}));
  EXPECT_FALSE(s.listening);
  s.connection = ConnectionStatus::Ready;
  test::feed_server(s, S::MeetingEnded{"m1", ""});
  EXPECT_TRUE(std::holds_alternative<StoppedMeeting::Nothing>(s.stopped_meeting.kind));
}

TEST(Welcome, WhileListeningAsksAgain) {
  CoreState s = test::ready();
  test::feed_menu(s, MenuId::ListenSystem{});
  s.listening->meeting = meeting("m1");
  test::feed(s, CoreEvent::ConnectionLost{});
  s.connection = ConnectionStatus::Open;
  // The session lost its meeting while offline, so a Welcome without one asks for a new meeting
  // and gives the notice. A second such Welcome asks again without the notice, and a Welcome
  // naming m2 resumes that meeting and adopts it.
  EXPECT_EQ(test::feed_server(s, welcome()),
            (Texts{"Send(meeting_start)",
                   "Notify(Listening goes on in a new meeting: Velmora was offline for too long and the meeting ended; "
                   "the call goes on in a new one.)",
                   "RefreshTray"}));
  EXPECT_TRUE(s.listening->meeting_asked);
  s.connection = ConnectionStatus::Open;
  EXPECT_EQ(test::feed_server(s, welcome()), (Texts{"Send(meeting_start)", "RefreshTray"}));
  s.connection = ConnectionStatus::Open;
  EXPECT_EQ(test::feed_server(s, welcome(meeting("m2"))), (Texts{"Send(meeting_resume)", "RefreshTray"}));
  EXPECT_EQ(s.listening->meeting->id, "m2");
}

TEST(Welcome, OneShotPairingRunQuits) {
  CoreState s = asking();
  s.token = "tok";
  s.pair_at_start = true;
  s.one_shot = true;
  // A one-shot run that paired at start quits once welcomed, logging instead of notifying.
  EXPECT_EQ(test::feed_server(s, welcome()), (Texts{"SaveSettings", "Log(Connected to Velmora as Ana.)", "Quit"}));
}

TEST(Welcome, StartUpTargetAndAutoListen) {
  CoreState s = test::signed_in();
  s.connection = ConnectionStatus::Open;
  s.start_listen_target = "teams";
  // The start-up target has no call yet, so the core only logs that it waits and leaves
  // start_listen_done false.
  EXPECT_EQ(test::feed_server(s, welcome()),
            (Texts{"SaveSettings", "Log(Waiting for a Microsoft Teams call\u2026)", "RefreshTray"}));
  EXPECT_FALSE(s.start_listen_done);

  CoreState a = test::signed_in();
  a.connection = ConnectionStatus::Open;
  a.auto_listen = true;
  a.calls = {test::call("browser", 1), test::call("zoom", 2), test::call("slack", 3)};
  a.ended_calls = {test::call("zoom", 2)};
  // Auto-listen passes over the browser call and call 2, which is in ended_calls, and starts on
  // call 3.
  const Texts got = test::feed_server(a, welcome());
  EXPECT_EQ(got[2], "StartListening(#1, slack, screen false)");
}

TEST(Denied, PairingRefusedOrAccessTaken) {
  CoreState p = asking();
  p.one_shot = true;
  // A refused pairing in a one-shot run disconnects, notifies and quits.
  EXPECT_EQ(test::feed_server(p, S::Denied{"Not allowed."}),
            (Texts{"Disconnect", "Notify(Could not connect to Velmora: Not allowed.)", "RefreshTray", "Quit"}));

  CoreState none = test::signed_in();
  none.token.reset();
  none.connection = ConnectionStatus::Open;
  // Without a token and outside pairing, a Denied message is ignored.
  EXPECT_EQ(test::feed_server(none, S::Denied{"x"}), Texts{});

  CoreState s = test::ready();
  s.waiting_tickets = {9};
  test::feed_menu(s, MenuId::ListenSystem{});
  // When access is taken while listening, the meeting is ended and listening stopped before
  // waiting tickets are refused. Then the token is forgotten and the socket closed.
  EXPECT_EQ(test::feed_server(s, S::Denied{"Removed."}),
            (Texts{"Send(meeting_end)", "Stream(false)", "StopListening", "RefreshTray",
                   "WebTicket(#9, refused: Velmora disconnected this computer.)", "ForgetToken", "Disconnect",
                   "Notify(Velmora disconnected this computer: Removed. Choose \u201cConnect to Velmora\u2026\u201d in "
                   "the menu to connect it again.)",
                   "RefreshTray"}));
  EXPECT_TRUE(std::holds_alternative<StoppedMeeting::Nothing>(s.stopped_meeting.kind));
  EXPECT_FALSE(s.token);
}

TEST(MeetingMessage, ConfirmsStreamsAndReportsSources) {
  CoreState s = test::ready();
  test::feed_menu(s, MenuId::ListenSystem{});
  test::feed(s, CoreEvent::CaptureStatus{1, true, true, false});
  // The server already knows these sources: no "capturing".
  EXPECT_EQ(test::feed_server(s, S::Meeting{meeting("m1", "system")}), (Texts{"Stream(true)", "RefreshTray"}));
  // The same meeting again changes nothing. The same id with different sources sends the capture
  // state, and another id is ignored, leaving m1.
  EXPECT_EQ(test::feed_server(s, S::Meeting{meeting("m1", "system")}), Texts{});
  EXPECT_EQ(test::feed_server(s, S::Meeting{meeting("m1")}), Texts{"Send(capturing)"});
  EXPECT_EQ(test::feed_server(s, S::Meeting{meeting("m2")}), Texts{});
  EXPECT_EQ(s.listening->meeting->id, "m1");

  CoreState unasked = test::ready();
  unasked.connection = ConnectionStatus::Open;
  test::feed_menu(unasked, MenuId::ListenSystem{});
  unasked.connection = ConnectionStatus::Ready;
  // Listening started while the connection was Open rather than Ready, and a Meeting message
  // afterwards yields no effects.
  EXPECT_EQ(test::feed_server(unasked, S::Meeting{meeting("m1")}), Texts{});
}

TEST(MeetingEnded, EndsTheSessionsMeetingAndQuitsOneShot) {
  const std::pair<std::string, std::string> reasons[] = {
      {" \t", "Notify(Stopped listening: The meeting ended in Velmora.)"},
      {" Host left", "Notify(Stopped listening: The meeting ended:  Host left.)"},
  };
  for (const auto& [reason, notice] : reasons) {
    CoreState s = test::ready();
    s.calls = {test::call("zoom", 42)};
    test::feed_menu(s, MenuId::Listen{42});
    test::feed_server(s, S::Meeting{meeting("m1", "zoom")});
    // A blank reason gives the generic notice, while any other reason is appended as sent, leading
    // space included. Either way the ended call is added to ended_calls.
    EXPECT_EQ(test::feed_server(s, S::MeetingEnded{"m1", reason}),
              (Texts{"Stream(false)", "StopListening", notice, "RefreshTray"}));
    EXPECT_EQ(s.ended_calls.size(), 1u);
  }
  CoreState s = test::ready();
  s.one_shot = true;
  s.listen_for_ms = 60'000;
  test::feed_menu(s, MenuId::ListenSystem{});
  test::feed_server(s, S::Meeting{meeting("m1")});
  // A one-shot run with a listen time set quits when its meeting ends.
  EXPECT_EQ(test::feed_server(s, S::MeetingEnded{"m1", ""}).back(), "Quit");

  CoreState pending = test::ready();
  pending.quit_at = 99;
  // A pending quit_at makes any MeetingEnded, even one for another meeting, quit at once, and it
  // is then cleared.
  EXPECT_EQ(test::feed_server(pending, S::MeetingEnded{"other", ""}), Texts{"Quit"});
  EXPECT_FALSE(pending.quit_at);
}

TEST(Agent, TextIsCutAtTwoHundredFortyCharacters) {
  CoreState s = test::ready();
  const std::string exact(240, 'a');
  // Exactly 240 characters, once the blanks around them are trimmed, pass whole without an
  // ellipsis.
  EXPECT_EQ(test::feed_server(s, S::Agent{"m", AgentKind::Said, "  " + exact + "  "}),
            Texts{"Notify(Kelvaro: " + exact + ")"});
  // 239 letters, a blank, then more: the cut lands after the blank, which is trimmed.
  const std::string longer = std::string(239, '\xC3') + "";
  std::string text;
  for (int i = 0; i < 239; ++i) text += "\xC3\xA9";  // é, two bytes each
  text += " tail";
  // The limit counts characters, not bytes: 239 two-byte letters plus the blank make 240, and
  // after the trim 478 bytes remain before the ellipsis.
  EXPECT_EQ(test::feed_server(s, S::Agent{"m", AgentKind::Suggested, text}),
            Texts{"Notify(Kelvaro suggests: " + text.substr(0, 478) + "\u2026)"});
}

TEST(Error, StopsAnUnconfirmedSessionElseLogs) {
  CoreState s = test::ready();
  test::feed_menu(s, MenuId::ListenSystem{});
  // An error before the server confirmed the meeting ends the session. With no session left, the
  // next error is only logged.
  EXPECT_EQ(test::feed_server(s, S::Error{"No quota."}),
            (Texts{"Send(meeting_end)", "Stream(false)", "StopListening",
                   "Notify(Could not listen to the call: No quota.)", "RefreshTray"}));
  EXPECT_EQ(test::feed_server(s, S::Error{"Hm."}), Texts{"Log(The server says: Hm.)"});
}

TEST(Update, OffersNewerHttpsVersionsOnce) {
  CoreState s = test::ready();
  // This build is 0.3.6, so an equal version with an extra zero is not newer. A plain http address
  // is refused even for 0.4.
  EXPECT_EQ(test::feed_server(s, S::Update{"0.3.6.0", "https://dl.example/a"}), Texts{});
  EXPECT_EQ(test::feed_server(s, S::Update{"0.4", "http://dl.example/a"}), Texts{});
  // Version parts compare as numbers, so 0.3.10 is newer than 0.3.6.
  EXPECT_EQ(test::feed_server(s, S::Update{"0.3.10", "https://dl.example/a"}),
            (Texts{"Log(Velmora 0.3.10 is out (this is 0.3.6): https://dl.example/a)",
                   "OfferUpdate(Velmora 0.3.10 is available: https://dl.example/a)", "RefreshTray"}));
  // The same offer again is silent. A new address for the same version is logged and stored but
  // not offered a second time.
  EXPECT_EQ(test::feed_server(s, S::Update{"0.3.10", "https://dl.example/a"}), Texts{});
  EXPECT_EQ(test::feed_server(s, S::Update{"0.3.10", "https://dl.example/b"}),
            (Texts{"Log(Velmora 0.3.10 is out (this is 0.3.6): https://dl.example/b)", "RefreshTray"}));
  EXPECT_EQ(s.offered_update->url, "https://dl.example/b");
}

TEST(WebAddress, ServerMayMoveTheWebAddressOnlyToAPlausibleOne) {
  // Only an https address with a host and no blanks counts; it is trimmed and its scheme may be in
  // any case. A value equal to the current web address saves nothing.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false},
      {std::string("  HTTPS://new.example  "), true},
      {std::string("https://"), false},
      {std::string("https:///x"), false},
      {std::string("https://a b.example"), false},
      {std::string("ftp://x.example"), false},
      {std::string("https://acme.velmora.example"), false},
  };
  for (const auto& [web, saved] : cases) {
    CoreState s = test::ready();
    std::vector<Effect> effects;
    apply_server_web_url(s, web, effects);
    EXPECT_EQ(effects.size(), saved ? 1u : 0u) << web.value_or("(none)");
  }
}

}  // namespace
}  // namespace tarnix
