/*
 * Checks how the core state machine starts, runs and stops a listening session. Each test builds a
 * CoreState from the ready or signed_in fixtures and adjusts fields such as token, calls, one_shot
 * or listen_for_ms. It then drives handle_event through feed or feed_menu with an explicit clock
 * value in milliseconds and compares the debug texts of the returned effects. The checks cover
 * refusals, which capture reports belong to the running session, stopping after a call has been
 * absent for sixty seconds or after a time limit, the delayed quit of one-shot runs, and which new
 * calls are started or only announced.
 */
#include <gtest/gtest.h>

#include "core/state.hpp"
#include "tests/unit/state_fixtures.hpp"

namespace tarnix {
namespace {

using test::Texts;

// Both refusals give only a notification: neither advances last_session nor leaves a session
// behind.
TEST(StartListening, RefusalsUseNoSessionNumber) {
  CoreState s = test::ready();
  // Removing the token from a ready state is what turns the first refusal into the one about the
  // connection.
  s.token.reset();
  EXPECT_EQ(test::feed_menu(s, MenuId::ListenSystem{}),
            Texts{"Notify(Velmora is not connected: Choose \u201cConnect to Velmora\u2026\u201d in the menu first.)"});
  // The signed_in fixture leads to the second refusal, the one about having no project.
  s = test::signed_in();
  EXPECT_EQ(test::feed_menu(s, MenuId::ListenSystem{}),
            Texts{"Notify(No project for this call: Velmora has no project to keep the meeting in yet. Try again "
                  "once it is connected.)"});
  EXPECT_EQ(s.last_session, 0u);
  EXPECT_FALSE(s.listening);
}

// On a ready connection, starting a listed call sends meeting_start and sets meeting_asked. A
// state that is only ConnectionStatus::Open starts the session locally without asking. Screen
// capture follows capture_screen for a call, but the whole-computer session reports screen false
// even with capture_screen set.
TEST(StartListening, AsksForTheMeetingOnlyOnAReadyConnection) {
  CoreState s = test::ready();
  s.capture_screen = true;
  s.calls = {test::call("zoom", 42)};
  // handle_event is called directly so that the effects themselves can be inspected, not only
  // their texts; the clock value 5000 is the one expected later in started_at.
  const auto effects = handle_event(s, CoreEvent{CoreEvent::MenuClicked{MenuId{MenuId::Listen{42}}}}, 5000);
  EXPECT_EQ(test::debug_texts(effects),
            (Texts{"Send(meeting_start)", "StartListening(#1, zoom, screen true)",
                   "Notify(Listening to the Zoom call: Kelvaro follows it in Sales. Only you hear it, in Velmora.)",
                   "RefreshTray"}));
  // std::get throws if the first effect is not a Send or its message is not a MeetingStart, so a
  // wrong kind fails the test here.
  const auto& start = std::get<ClientMessage::MeetingStart>(std::get<Effect::Send>(effects[0].kind).message.kind);
  // The expected start carries the project, the call's app key, an empty optional and a language.
  EXPECT_EQ(start, (ClientMessage::MeetingStart{"p1", "zoom", std::nullopt, "en"}));
  ASSERT_TRUE(s.listening);
  EXPECT_TRUE(s.listening->meeting_asked);
  EXPECT_EQ(s.listening->started_at, 5000u);

  // A second start while one runs does nothing at all.
  EXPECT_EQ(test::feed_menu(s, MenuId::ListenSystem{}), Texts{});

  // This is a separate state, so its first session is again #1.
  CoreState open = test::ready();
  open.connection = ConnectionStatus::Open;
  open.capture_screen = true;
  EXPECT_EQ(test::feed_menu(open, MenuId::ListenSystem{}),
            (Texts{"StartListening(#1, whole computer, screen false)",
                   "Notify(Listening to this computer: Kelvaro follows it in Sales. Only you hear it, in Velmora.)",
                   "RefreshTray"}));
  EXPECT_FALSE(open.listening->meeting_asked);
}

// The start time 100 plus listen_for_ms would wrap: (UINT64_MAX - 10) + 100 is 89 modulo 2^64.
// ends_at is expected to clamp at UINT64_MAX instead.
TEST(StartListening, TimeLimitSaturates) {
  CoreState s = test::ready();
  s.listen_for_ms = UINT64_MAX - 10;
  test::feed_menu(s, MenuId::ListenSystem{}, 100);
  EXPECT_EQ(s.listening->ends_at, UINT64_MAX);
}

// The session started here is #1. Status reports for sessions 0 and 2 and a problem for session 2
// give no effects. A problem for session 1 becomes a notification, and its status replaces
// capturing.
TEST(CaptureReports, OnlyTheRunningSessionCounts) {
  CoreState s = test::ready();
  test::feed_menu(s, MenuId::ListenSystem{});
  EXPECT_EQ(test::feed(s, CoreEvent::CaptureStatus{0, true, true, false}), Texts{});
  EXPECT_EQ(test::feed(s, CoreEvent::CaptureStatus{2, true, true, false}), Texts{});
  EXPECT_EQ(test::feed(s, CoreEvent::CaptureProblem{"gone", 2, CaptureSource::Mic}), Texts{});
  EXPECT_EQ(test::feed(s, CoreEvent::CaptureProblem{"No device.", 1, CaptureSource::Screen}),
            Texts{"Notify(Velmora cannot see the call's window: No device.)"});
  // Before the meeting is confirmed, a status only refreshes the tray and sends nothing to the
  // server.
  EXPECT_EQ(test::feed(s, CoreEvent::CaptureStatus{1, true, false, false}), Texts{"RefreshTray"});
  EXPECT_EQ(s.listening->capturing, (Capturing{true, false, false}));
}

// Once meeting_confirmed is set, the first capture report is sent as "capturing" and stored in
// reported. An identical second report is not sent again.
TEST(CaptureReports, ReportsSourcesOnceTheMeetingIsConfirmed) {
  CoreState s = test::ready();
  test::feed_menu(s, MenuId::ListenSystem{});
  // Set directly instead of through a server message.
  s.listening->meeting_confirmed = true;
  EXPECT_EQ(test::feed(s, CoreEvent::CaptureStatus{1, true, true, false}), (Texts{"Send(capturing)", "RefreshTray"}));
  EXPECT_EQ(s.listening->reported, (Capturing{true, true, false}));
  EXPECT_EQ(test::feed(s, CoreEvent::CaptureStatus{1, true, true, false}), Texts{"RefreshTray"});
}

// A report with only the last flag set ends the session just as a failure of both audio sources
// does: meeting_end, streaming off, capture stopped, a notice and a tray refresh. stopped_meeting
// then holds NoMeeting.
TEST(CaptureReports, ScreenAloneStopsTheSession) {
  CoreState s = test::ready();
  test::feed_menu(s, MenuId::ListenSystem{});
  EXPECT_EQ(test::feed(s, CoreEvent::CaptureStatus{1, false, false, true}),
            (Texts{"Send(meeting_end)", "Stream(false)", "StopListening",
                   "Notify(Could not listen to the call: Neither the microphone nor the call's audio could be "
                   "captured.)",
                   "RefreshTray"}));
  EXPECT_FALSE(s.listening);
  EXPECT_TRUE(std::holds_alternative<StoppedMeeting::NoMeeting>(s.stopped_meeting.kind));
}

// The count runs from the latest absence. The call returning at 20000 clears the absence from
// 10000. It goes missing again at 30000, so a tick at 89999 keeps the session, and the one at
// 90000 (30000 + 60000) ends it.
TEST(CallGone, StopsAfterSixtySecondsOfAbsence) {
  CoreState s = test::ready();
  s.calls = {test::call("zoom", 42)};
  test::feed_menu(s, MenuId::Listen{42}, 1000);
  // The first absence only records the time and refreshes the tray.
  EXPECT_EQ(test::feed(s, CoreEvent::CallsChanged{{}}, 10'000), Texts{"RefreshTray"});
  EXPECT_EQ(s.listening->call_missing_since, 10'000u);
  // Back again: the count starts over at the next absence.
  test::feed(s, CoreEvent::CallsChanged{{test::call("zoom", 42)}}, 20'000);
  EXPECT_FALSE(s.listening->call_missing_since);
  test::feed(s, CoreEvent::CallsChanged{{}}, 30'000);
  EXPECT_EQ(test::feed(s, CoreEvent::Tick{}, 89'999), Texts{"RefreshTray"});
  EXPECT_EQ(test::feed(s, CoreEvent::Tick{}, 90'000),
            (Texts{"Send(meeting_end)", "Stream(false)", "StopListening",
                   "Notify(The Zoom call ended: Velmora stopped listening; the meeting stays in Sales.)",
                   "RefreshTray"}));
}

// The limit is also checked on CallsChanged, not only on Tick. Missing since 1000, an update at
// 60999 (59999 ms later) does nothing, not even a tray refresh, while 61000 ends the session.
TEST(CallGone, CallsChangedAtSixtySecondsStopsToo) {
  CoreState s = test::ready();
  s.calls = {test::call("zoom", 42)};
  test::feed_menu(s, MenuId::Listen{42}, 0);
  test::feed(s, CoreEvent::CallsChanged{{}}, 1000);
  EXPECT_EQ(test::feed(s, CoreEvent::CallsChanged{{}}, 60'999), Texts{});
  EXPECT_TRUE(s.listening);
  const Texts got = test::feed(s, CoreEvent::CallsChanged{{}}, 61'000);
  EXPECT_FALSE(s.listening);
  EXPECT_EQ(got.back(), "RefreshTray");
}

// Another pid of the same app counts as the call still being present, and the session keeps the
// pid 42 it started with.
TEST(CallGone, AnotherCallOfTheSameAppKeepsTheSession) {
  CoreState s = test::ready();
  s.calls = {test::call("zoom", 42)};
  test::feed_menu(s, MenuId::Listen{42}, 0);
  test::feed(s, CoreEvent::CallsChanged{{test::call("zoom", 43)}}, 1000);
  EXPECT_FALSE(s.listening->call_missing_since);
  EXPECT_EQ(s.listening->call->pid, 42u);
}

// A whole-computer session has no call to lose: 499 seconds without any call neither stops it nor
// sets call_missing_since.
TEST(CallGone, SystemSessionsIgnoreCalls) {
  CoreState s = test::ready();
  s.calls = {test::call("zoom", 42)};
  test::feed_menu(s, MenuId::ListenSystem{}, 0);
  test::feed(s, CoreEvent::CallsChanged{{}}, 1000);
  test::feed(s, CoreEvent::CallsChanged{{}}, 500'000);
  EXPECT_TRUE(s.listening);
  EXPECT_FALSE(s.listening->call_missing_since);
}

// Started at 1000 with a 10 s limit, the session survives a tick at 10999, and the tick at 11500
// stops it with a log line. Quit then comes at 16500 (11500 + 5000) and not at 16499.
TEST(TimeLimit, OneShotQuitsFiveSecondsAfter) {
  CoreState s = test::ready();
  s.one_shot = true;
  s.listen_for_ms = 10'000;
  test::feed_menu(s, MenuId::ListenSystem{}, 1000);
  EXPECT_EQ(test::feed(s, CoreEvent::Tick{}, 10'999), Texts{"RefreshTray"});
  EXPECT_EQ(test::feed(s, CoreEvent::Tick{}, 11'500),
            (Texts{"Send(meeting_end)", "Stream(false)", "StopListening", "Log(Stopped listening after 10 s.)",
                   "RefreshTray"}));
  // Between the stop and the quit, ticks yield no effects at all.
  EXPECT_EQ(test::feed(s, CoreEvent::Tick{}, 16'499), Texts{});
  EXPECT_EQ(test::feed(s, CoreEvent::Tick{}, 16'500), Texts{"Quit"});
}

// In a one-shot run, a capture failure (all flags false) and the Stop menu both end the session
// and set quit_at to 2000 + 5000 = 7000. Quit ends the session without scheduling a later quit.
TEST(OneShot, EveryStopButQuittingEndsTheRun) {
  const std::pair<CoreEvent::Kind, bool> stops[] = {
      {CoreEvent::CaptureStatus{1, false, false, false}, true},
      {CoreEvent::MenuClicked{MenuId{MenuId::Stop{}}}, true},
      {CoreEvent::MenuClicked{MenuId{MenuId::Quit{}}}, false},
  };
  for (const auto& [event, sets_quit] : stops) {
    CoreState s = test::ready();
    s.one_shot = true;
    test::feed_menu(s, MenuId::ListenSystem{}, 1000);
    test::feed(s, event, 2000);
    EXPECT_FALSE(s.listening);
    EXPECT_EQ(s.quit_at.has_value(), sets_quit);
    if (sets_quit) {
      EXPECT_EQ(*s.quit_at, 7000u);
    }
  }
}

// A one-shot run quits 5 s after a session ended. When another session started meanwhile (auto-listen on a
// new call), the quit ends it first, with "meeting_end", whether the quit comes at a tick or when the server
// confirms the end of the earlier meeting.
TEST(OneShot, TheDelayedQuitEndsASessionThatStartedMeanwhile) {
  // The server's end of the first meeting at 12000 triggers the quit before the 16500 deadline;
  // the tick case waits for the deadline itself.
  const std::pair<CoreEvent::Kind, std::uint64_t> quits[] = {
      {CoreEvent::Tick{}, 16'500},
      {CoreEvent::FromServer{ServerMessage{ServerMessage::MeetingEnded{"m-first", ""}}}, 12'000},
  };
  for (const auto& [quit, at] : quits) {
    CoreState s = test::ready();
    s.one_shot = true;
    s.auto_listen = true;
    s.listen_for_ms = 10'000;
    test::feed_menu(s, MenuId::ListenSystem{}, 1000);
    // The 10 s limit ends the first session here, which sets quit_at.
    test::feed(s, CoreEvent::Tick{}, 11'500);
    ASSERT_FALSE(s.listening);
    ASSERT_EQ(s.quit_at, 16'500u);
    // With auto_listen, a new call starts a second session while the quit is pending.
    test::feed(s, CoreEvent::CallsChanged{{test::call("zoom", 42)}}, 11'800);
    ASSERT_TRUE(s.listening);
    // Either way, the second session is ended without a notice before Quit, and quit_at is
    // cleared.
    EXPECT_EQ(test::feed(s, quit, at),
              (Texts{"Send(meeting_end)", "Stream(false)", "StopListening", "RefreshTray", "Quit"}));
    EXPECT_FALSE(s.listening);
    EXPECT_FALSE(s.quit_at);
  }
}

// With auto_listen, browser calls are skipped, the first eligible call in the list starts, and the
// remaining eligible call is not announced, so the output holds two tray refreshes.
TEST(NewCalls, AutoListenNotificationsAndEndedCalls) {
  CoreState s = test::ready();
  s.auto_listen = true;
  // Browser calls are neither started nor announced; the first eligible call starts, nothing is announced.
  const Texts got = test::feed(
      s, CoreEvent::CallsChanged{{test::call("browser", 1), test::call("teams", 2), test::call("zoom", 3)}}, 0);
  EXPECT_EQ(got, (Texts{"Send(meeting_start)", "StartListening(#1, teams, screen false)",
                        "Notify(Listening to the Microsoft Teams call: Kelvaro follows it in Sales. Only you hear it, "
                        "in Velmora.)",
                        "RefreshTray", "RefreshTray"}));
  // Stopping records the call in ended_calls, so it is not restarted while it stays listed. After
  // it drops out of the list and comes back, it counts as a new call.
  test::feed_menu(s, MenuId::Stop{}, 100);
  // Still detected: the stopped call is not started again.
  test::feed(s, CoreEvent::CallsChanged{{test::call("teams", 2)}}, 200);
  EXPECT_FALSE(s.listening);
  EXPECT_EQ(s.ended_calls.size(), 1u);
  // Gone and back: it is a new call and starts.
  test::feed(s, CoreEvent::CallsChanged{{}}, 300);
  test::feed(s, CoreEvent::CallsChanged{{test::call("teams", 2)}}, 400);
  EXPECT_TRUE(s.listening);
}

// Without auto_listen, a new eligible call is announced once, and the same list again yields
// nothing. Without a token, even with auto_listen, nothing starts or is announced; only the tray
// refreshes.
TEST(NewCalls, AnnouncedWithoutAutoListenAndSilentWithoutToken) {
  CoreState s = test::ready();
  EXPECT_EQ(test::feed(s, CoreEvent::CallsChanged{{test::call("zoom", 3), test::call("browser", 4)}}),
            (Texts{"Notify(Zoom call detected: Choose \u201cListen to this call\u201d in Velmora's menu so that "
                   "Kelvaro follows it.)",
                   "RefreshTray"}));
  EXPECT_EQ(test::feed(s, CoreEvent::CallsChanged{{test::call("zoom", 3), test::call("browser", 4)}}), Texts{});

  CoreState anon = test::ready();
  anon.token.reset();
  anon.auto_listen = true;
  EXPECT_EQ(test::feed(anon, CoreEvent::CallsChanged{{test::call("zoom", 3)}}), Texts{"RefreshTray"});
}

// start_listen_target starts only a call of the named app and only once. Calls of other apps are
// ignored, start_listen_done is set, and after Stop a further call of that app (pid 5) is not
// started.
TEST(NewCalls, StartUpTargetStartsOnceWhenItsCallAppears) {
  CoreState s = test::ready();
  s.start_listen_target = "zoom";
  test::feed(s, CoreEvent::CallsChanged{{test::call("teams", 1)}});
  EXPECT_FALSE(s.listening);
  test::feed(s, CoreEvent::CallsChanged{{test::call("teams", 1), test::call("zoom", 2)}});
  ASSERT_TRUE(s.listening);
  EXPECT_TRUE(s.start_listen_done);
  test::feed_menu(s, MenuId::Stop{});
  test::feed(s, CoreEvent::CallsChanged{{test::call("teams", 1), test::call("zoom", 2), test::call("zoom", 5)}});
  EXPECT_FALSE(s.listening);
}

}  // namespace
}  // namespace tarnix
