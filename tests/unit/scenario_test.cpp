// Whole sessions run through handle_event, as the app feeds them.
#include <gtest/gtest.h>

#include "core/state.hpp"
#include "tests/unit/state_fixtures.hpp"

namespace tarnix {
namespace {

using test::Texts;
using S = ServerMessage;

// Builds a Meeting with the given id on p1, the one place the Welcome messages list, and with no
// external call set. It serves as the server's confirmation of a meeting.
Meeting confirmed(std::string id) { return Meeting{std::move(id), "p1", "Call", 1000, std::nullopt, 0, 0, {}}; }

// Each feed returns the texts of one event's effects in order, and the state carries over between
// steps. A step's expectations therefore depend on every step before it.
TEST(Scenario, StartToMeetingEnded) {
  CoreState s = test::signed_in();
  // The calls are emptied so that the later CallsChanged reports a new call and yields the
  // detection notice.
  s.calls = {};
  EXPECT_EQ(test::feed(s, CoreEvent::Started{}, 0), (Texts{"Connect", "RefreshTray"}));
  EXPECT_EQ(test::feed(s, CoreEvent::ConnectionOpened{}, 100), (Texts{"Send(hello)", "RefreshTray"}));
  EXPECT_EQ(test::feed_server(s, S::Welcome{{"u1", "Ana"}, "d1", {{"p1", "Sales"}}, {}, {}, {}}, 200),
            (Texts{"SaveSettings", "RefreshTray"}));
  EXPECT_EQ(test::feed(s, CoreEvent::CallsChanged{{test::call("zoom", 42, "Zoom Meeting")}}, 300),
            (Texts{"Notify(Zoom call detected: Choose \u201cListen to this call\u201d in Velmora's menu so that "
                   "Kelvaro follows it.)",
                   "RefreshTray"}));
  // Choosing Listen for call 42 starts capture session #1, and the later CaptureStatus events
  // refer to that number.
  EXPECT_EQ(test::feed_menu(s, MenuId::Listen{42}, 400),
            (Texts{"Send(meeting_start)", "StartListening(#1, zoom, screen false)",
                   "Notify(Listening to the Zoom call: Kelvaro follows it in Sales. Only you hear it, in Velmora.)",
                   "RefreshTray"}));
  EXPECT_EQ(test::feed(s, CoreEvent::CaptureStatus{1, true, true, false}, 500), Texts{"RefreshTray"});
  // The stream switches on only once the server confirms the meeting, and the capture state
  // reported at 500 is sent right after.
  EXPECT_EQ(test::feed_server(s, S::Meeting{confirmed("m1")}, 600),
            (Texts{"Stream(true)", "RefreshTray", "Send(capturing)"}));
  // Once the meeting is confirmed, a changed CaptureStatus is sent on its own.
  EXPECT_EQ(test::feed(s, CoreEvent::CaptureStatus{1, true, false, false}, 700),
            (Texts{"Send(capturing)", "RefreshTray"}));
  EXPECT_EQ(test::feed_server(s, S::MeetingEnded{"m1", "the host ended it"}, 800),
            (Texts{"Stream(false)", "StopListening",
                   "Notify(Stopped listening: The meeting ended: the host ended it.)", "RefreshTray"}));
  EXPECT_FALSE(s.listening);
  // The ended call is not offered again while it goes on.
  EXPECT_EQ(test::feed(s, CoreEvent::CallsChanged{{test::call("zoom", 42, "Zoom Meeting")}}, 900), Texts{});
}

// A Welcome after a reconnect that carries the same meeting resumes it on the same session instead
// of starting a new one. The stream stays off until the server confirms again.
TEST(Scenario, ConnectionLostThenWelcomeResumesTheMeeting) {
  CoreState s = test::ready();
  s.calls = {test::call("zoom", 42)};
  test::feed_menu(s, MenuId::Listen{42}, 1000);
  test::feed(s, CoreEvent::CaptureStatus{1, true, true, false}, 1100);
  Meeting m = confirmed("m1");
  m.external = ExternalCall{{"u1", "Ana"}, "zoom", "desk", Capturing{true, true, false}, true, {true, {}}};
  EXPECT_EQ(test::feed_server(s, S::Meeting{m}, 1200), (Texts{"Stream(true)", "RefreshTray"}));

  // Losing the connection only refreshes the tray; the listening state is kept so that it can be
  // resumed.
  EXPECT_EQ(test::feed(s, CoreEvent::ConnectionLost{}, 2000), Texts{"RefreshTray"});
  EXPECT_EQ(test::feed(s, CoreEvent::ConnectionOpened{}, 3000), (Texts{"Send(hello)", "RefreshTray"}));
  EXPECT_EQ(test::feed_server(s, S::Welcome{{"u1", "Ana"}, "d1", {{"p1", "Sales"}}, m, {}, {}}, 3100),
            (Texts{"Send(meeting_resume)", "RefreshTray"}));
  ASSERT_TRUE(s.listening);
  EXPECT_EQ(s.listening->session, 1u);
  EXPECT_TRUE(s.listening->meeting_asked);
  // The server confirms again; the stream is switched on again for the new connection.
  EXPECT_EQ(test::feed_server(s, S::Meeting{m}, 3200), (Texts{"Stream(true)", "RefreshTray"}));
}

}  // namespace
}  // namespace tarnix
