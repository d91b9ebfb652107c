// The connection task and the live session on loopback against a scripted peer, with the clock moved by
// hand: every limit is met exactly, without sleeping.
#include <gtest/gtest.h>

#include "core/overload.hpp"
#include "net/websocket.hpp"
#include "tests/net/net_support.hpp"

namespace tarnix::testing {
namespace {

using namespace std::chrono_literals;

const char* MEETING =
    R"({"t":"meeting","meeting":{"id":"m-1","projectId":"p-1","title":"Weekly","startedAt":1}})";

ClientMessage capture_message(std::string data) {
  return ClientMessage{ClientMessage::Capture{"image/jpeg", std::move(data), 4, 3}};
}

std::string bytes_of(const AudioPacket& packet) {
  return std::string(packet.begin(), packet.end());
}

ClientMessage hello(std::string token) {
  return ClientMessage{ClientMessage::Hello{std::move(token), Device{"desk", "linux", "0.3.6"}}};
}

class LiveSession : public ::testing::Test {
 protected:
  void open() {
    harness.command(ConnCommand::Connect{});
    peer.accept();
    auto event = harness.next_event();
    ASSERT_TRUE(event_as<CoreEvent::ConnectionOpened>(event));
  }
  // Goes live: the server confirms a meeting, then the app turns the stream on.
  void go_live() {
    peer.send_text(MEETING);
    auto event = harness.next_event();
    auto* from = event_as<CoreEvent::FromServer>(event);
    ASSERT_TRUE(from && std::holds_alternative<ServerMessage::Meeting>(from->message.kind));
    harness.command(ConnCommand::Stream{true});
  }
  void expect_lost() {
    auto event = harness.next_event();
    EXPECT_TRUE(event_as<CoreEvent::ConnectionLost>(event));
  }

  LogCapture log;
  TestPeer peer;
  ConnHarness harness{peer.url()};
};

TEST_F(LiveSession, ServerMessagesReachTheAppButPongsDoNot) {
  open();
  peer.send_text(R"({"t":"pong"})");
  peer.send_text("this is not JSON");
  peer.send_text(R"({"t":"denied","reason":"unknown computer"})");
  peer.send_text(R"({"t":"something_new","x":[1,{"y":null}]})");
  auto first = harness.next_event();
  auto* denied = event_as<CoreEvent::FromServer>(first);
  ASSERT_TRUE(denied);
  EXPECT_EQ(std::get<ServerMessage::Denied>(denied->message.kind).reason, "unknown computer");
  auto second = harness.next_event();
  auto* unknown = event_as<CoreEvent::FromServer>(second);
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(std::holds_alternative<ServerMessage::Unknown>(unknown->message.kind));
  EXPECT_EQ(log.count("a message from the server could not be read: "), 1u);
}

TEST_F(LiveSession, PingsEveryTwentySecondsAndDropsASilentServerAtSixty) {
  open();
  harness.command(ConnCommand::Send{hello("secret-token-123")});
  TestPeer::Frame frame = peer.read();
  EXPECT_TRUE(frame.text);
  EXPECT_TRUE(frame.data.starts_with(R"({"t":"hello","token":"secret-token-123")")) << frame.data;
  log.wait_for("DEBUG tarnix_desktop::net: sending hello");

  for (int tick = 1; tick <= 2; ++tick) {
    harness.advance(20s);
    frame = peer.read();
    EXPECT_EQ(frame.data, R"({"t":"ping"})") << "tick " << tick;
  }
  harness.advance(20s);
  log.wait_for("WARN tarnix_desktop::net: the server has said nothing for a minute: connecting again");
  expect_lost();
  log.wait_for("trying again in 1 s");
  for (const std::string& line : log.lines())
    EXPECT_EQ(line.find("secret-token-123"), std::string::npos) << line;
}

TEST_F(LiveSession, WhatTheServerSendsKeepsTheSessionAlive) {
  // A pong, a WebSocket ping and a binary message each count as the server saying something.
  open();
  for (int round = 0; round < 4; ++round) {
    harness.advance(20s);
    EXPECT_EQ(peer.read().data, R"({"t":"ping"})") << "round " << round;
    switch (round % 3) {
      case 0:
        peer.send_text(R"({"t":"pong"})");
        break;
      case 1:
        peer.send_ping();
        break;
      case 2:
        peer.send_binary("\x01\x02");
        break;
    }
  }
  harness.advance(20s);  // 100 s after the start, 20 s after the last thing heard
  EXPECT_EQ(peer.read().data, R"({"t":"ping"})");
  EXPECT_EQ(log.count("has said nothing"), 0u);
  EXPECT_EQ(harness.events.try_receive().status, RecvStatus::Empty);  // the pongs never reached the app
}

TEST_F(LiveSession, TheBacklogGoesLiveOldestFirstWithThePictureLast) {
  // Items of the capture side wait while there is no connection.
  for (std::int16_t v = 1; v <= 3; ++v) ASSERT_EQ(harness.audio.try_send(packet_of(0, v, 4)), TrySend::Sent);
  ASSERT_EQ(harness.pictures.try_send(capture_message("first")), TrySend::Sent);
  ASSERT_EQ(harness.pictures.try_send(capture_message("second")), TrySend::Sent);
  open();
  harness.command(ConnCommand::Stream{true});  // not ready yet: nothing is sent
  go_live();
  for (std::int16_t v = 1; v <= 3; ++v) {
    TestPeer::Frame frame = peer.read();
    EXPECT_FALSE(frame.text);
    EXPECT_EQ(frame.data, bytes_of(packet_of(0, v, 4))) << v;
  }
  TestPeer::Frame picture = peer.read();
  EXPECT_TRUE(picture.text);
  EXPECT_NE(picture.data.find(R"("data":"second")"), std::string::npos) << picture.data;
  log.wait_for("sending 4 item(s) that waited");  // three packets and the picture: one line

  // Live: a packet goes out as it comes.
  harness.audio.send(packet_of(1, 7, 4));
  EXPECT_EQ(peer.read().data, bytes_of(packet_of(1, 7, 4)));

  // Off: later packets wait again; an end mark clears them; on again, nothing waited. The task looks at
  // its queues one after another, so a packet put right after a command can be taken before it: a ping
  // sent through the command queue shows that "off" was taken, and letting the io thread settle lets the
  // task take the packet and the end mark before "on".
  harness.command(ConnCommand::Stream{false});
  harness.command(ConnCommand::Send{ClientMessage{ClientMessage::Ping{}}});
  EXPECT_EQ(peer.read().data, R"({"t":"ping"})");
  harness.audio.send(packet_of(0, 8, 4));
  harness.audio.send(AudioPacket{});
  harness.settle();
  harness.command(ConnCommand::Stream{true});
  harness.command(ConnCommand::Send{ClientMessage{ClientMessage::MeetingEnd{}}});
  EXPECT_EQ(peer.read().data, R"({"t":"meeting_end"})");
}

TEST_F(LiveSession, AnEndMarkWhileLiveClearsTheBacklogAndStaysLive) {
  open();
  go_live();
  harness.pictures.send(ClientMessage{ClientMessage::Ping{}});  // the picture end mark: never sent
  harness.audio.send(packet_of(0, 5, 2));
  EXPECT_EQ(peer.read().data, bytes_of(packet_of(0, 5, 2)));
}

TEST_F(LiveSession, ACloseWaitingBesideAPacketIsTakenFirst) {
  open();
  go_live();
  harness.while_paused([&] {
    harness.audio.send(packet_of(0, 9, 2));
    harness.command(ConnCommand::Close{});
  });
  TestPeer::Frame frame = peer.read();
  EXPECT_TRUE(frame.closed) << "got " << frame.data.size() << " bytes instead of the close";
  EXPECT_TRUE(harness.ended(std::chrono::milliseconds(10000)));
  log.wait_for("INFO tarnix_desktop::net: the connection is closed");
}

TEST_F(LiveSession, DisconnectClosesAndWaitsOffline) {
  open();
  harness.command(ConnCommand::Connect{});  // while live: only wanted again
  harness.command(ConnCommand::Disconnect{});
  EXPECT_TRUE(peer.read().closed);
  expect_lost();
  harness.command(ConnCommand::Send{hello("t")});
  log.wait_for("offline: hello not sent (told again once connected)");
  EXPECT_EQ(log.count("trying again"), 0u);
}

TEST_F(LiveSession, SetServerToTheSameAddressChangesNothingAndToAnotherMovesThere) {
  open();
  TestPeer other;
  harness.command(ConnCommand::SetServer{peer.url()});
  harness.command(ConnCommand::Send{ClientMessage{ClientMessage::WebTicket{}}});
  EXPECT_EQ(peer.read().data, R"({"t":"web_ticket"})");
  // Every SetServer is a new generation, the same server too: what it says from now on carries it.
  peer.send_text(R"({"t":"error","message":"still here"})");
  auto said = harness.next_event();
  ASSERT_TRUE(event_as<CoreEvent::FromServer>(said));
  EXPECT_EQ(event_as<CoreEvent::FromServer>(said)->generation, 1u);

  harness.command(ConnCommand::SetServer{other.url()});
  EXPECT_TRUE(peer.read().closed);
  log.wait_for("INFO tarnix_desktop::net: from now on, " + other.url());
  // The end of the old server's session belongs to the old server's generation.
  auto lost = harness.next_event();
  ASSERT_TRUE(event_as<CoreEvent::ConnectionLost>(lost));
  EXPECT_EQ(event_as<CoreEvent::ConnectionLost>(lost)->generation, 1u);
  log.wait_for("trying again in 1 s");
  harness.advance(1s);
  other.accept();
  auto opened = harness.next_event();
  ASSERT_TRUE(event_as<CoreEvent::ConnectionOpened>(opened));
  EXPECT_EQ(event_as<CoreEvent::ConnectionOpened>(opened)->generation, 2u);
  log.wait_for("connected to " + other.url());
}

TEST_F(LiveSession, ASessionThatFailsIsALostConnectionAndTheTaskReconnects) {
  // Audio that waits offline must still be there for the next session.
  ASSERT_EQ(harness.audio.try_send(packet_of(0, 5, 4)), TrySend::Sent);
  open();
  // Whatever the session reads next fails: as an exception that escapes it would.
  harness.clock.fail_next_reading("a failure inside the session");
  peer.send_text(R"({"t":"pong"})");
  log.wait_for("WARN tarnix_desktop::net: the connection failed: a failure inside the session");
  expect_lost();
  log.wait_for("trying again in 1 s");
  harness.advance(1s);
  peer.accept();
  ASSERT_TRUE(event_as<CoreEvent::ConnectionOpened>(harness.next_event()));
  go_live();
  EXPECT_EQ(peer.read().data, bytes_of(packet_of(0, 5, 4)));
  EXPECT_EQ(log.count("the connection's task failed"), 0u);
}

TEST_F(LiveSession, AMessageOverTheLimitEndsTheSessionWithAWarningAndTheTaskReconnects) {
  open();
  const std::string head = R"({"t":"error","message":")";
  const std::string tail = R"("})";
  const std::string at_limit =
      head + std::string(INCOMING_MESSAGE_MAX - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(at_limit.size(), INCOMING_MESSAGE_MAX);
  peer.send_text(at_limit);
  auto read = harness.next_event();
  ASSERT_TRUE(event_as<CoreEvent::FromServer>(read));
  harness.inbox->taken();

  const std::string over =
      head + std::string(INCOMING_MESSAGE_MAX - head.size() - tail.size() + 1, 'x') + tail;
  (void)peer.try_send_text(over);  // the client closes while it is being written
  log.wait_for(
      "WARN tarnix_desktop::net: the server sent a message of more than 1048576 bytes: connecting again");
  expect_lost();
  log.wait_for("trying again in 1 s");
  harness.advance(1s);
  peer.accept();
  EXPECT_TRUE(event_as<CoreEvent::ConnectionOpened>(harness.next_event()));
}

TEST_F(LiveSession, ServerTextReachesTheLogWithItsControlCharactersEscaped) {
  open();
  peer.send_text(R"({"t":"agent","meetingId":"m","kind":"\u001b[2J\nINFO forged","text":"x"})");
  log.wait_for(
      "a message from the server could not be read: unknown variant `\\u{1b}[2J\\nINFO forged`, expected "
      "`said` "
      "or `suggested`");
  peer.close(4000, "bye\r\nWARN forged \x1b]0;title\x07");
  log.wait_for(
      "INFO tarnix_desktop::net: the server closed the connection: 4000 bye\\r\\nWARN forged "
      "\\u{1b}]0;title\\u{7}");
  expect_lost();
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find_first_of("\r\n\x1b\x07"), std::string::npos) << line;
  }
}

TEST_F(LiveSession, WhenTheAppFallsBehindTheServerWaitsInTheNetwork) {
  open();
  const std::size_t sent = SERVER_INBOX_MAX_MESSAGES + 10;
  for (std::size_t i = 0; i < sent; ++i) peer.send_text(R"({"t":"something_new"})");
  // The app takes nothing for now: the session hands over what the app's queue may hold, then stops
  // reading.
  std::size_t got = 0;
  while (got < SERVER_INBOX_MAX_MESSAGES && harness.next_event()) ++got;
  ASSERT_EQ(got, SERVER_INBOX_MAX_MESSAGES);
  harness.settle();
  EXPECT_EQ(harness.events.try_receive().status, RecvStatus::Empty);
  EXPECT_EQ(harness.inbox->waiting(), SERVER_INBOX_MAX_MESSAGES);
  // As the app takes them, the rest comes, none lost.
  for (std::size_t i = 0; i < SERVER_INBOX_MAX_MESSAGES; ++i) harness.inbox->taken();
  while (got < sent && harness.next_event()) ++got;
  EXPECT_EQ(got, sent);
  EXPECT_EQ(log.count("has said nothing"), 0u);
}

TEST_F(LiveSession, ServerCloseIsLoggedWithItsStatus) {
  open();
  peer.close(1000, "see you");
  log.wait_for("INFO tarnix_desktop::net: the server closed the connection: 1000 see you");
  expect_lost();
}

TEST_F(LiveSession, ServerCloseWithoutStatus) {
  open();
  peer.close(0, "");
  auto at = log.wait_for("the server closed the connection");
  ASSERT_TRUE(at);
  EXPECT_EQ(log.lines()[*at], "INFO tarnix_desktop::net: the server closed the connection");
  expect_lost();
}

TEST_F(LiveSession, CloseEndsWithinTwoSecondsAgainstAServerThatNeverAnswers) {
  open();
  // The peer never reads, so the close message is never answered.
  harness.command(ConnCommand::Close{});
  EXPECT_FALSE(harness.ended(std::chrono::milliseconds(100)));
  harness.advance(1s);
  EXPECT_FALSE(harness.ended(std::chrono::milliseconds(100)));
  harness.advance(1s);
  EXPECT_TRUE(harness.ended(std::chrono::milliseconds(10000)));
  log.wait_for("the connection is closed");
  expect_lost();
}

TEST(LiveSessionStalled, ASendThatCannotFinishEndsTheSessionAndMemoryStaysBounded) {
  LogCapture log;
  TestPeer peer(TestPeer::Options{.receive_buffer = 4096});
  ConnHarness harness(peer.url());
  harness.command(ConnCommand::Connect{});
  peer.accept();
  ASSERT_TRUE(event_as<CoreEvent::ConnectionOpened>(harness.next_event()));
  // The peer never reads: a large message fills every buffer on the way and the send waits.
  harness.command(ConnCommand::Send{capture_message(std::string(8 << 20, 'A'))});
  log.wait_for("sending capture");
  // Inside the send's turn the session takes nothing: the capture side's queue fills and then refuses.
  int sent = 0;
  for (int i = 0; i < 70; ++i) sent += harness.audio.try_send(packet_of(0, 1, 1600)) == TrySend::Sent;
  EXPECT_EQ(sent, static_cast<int>(AUDIO_QUEUE_CAPACITY));
  bool timed_out = false;
  // The limit is armed once the message is written out, a moment after the line: move the clock until it
  // has passed.
  for (int i = 0; i < 20 && !timed_out; ++i) {
    harness.advance(10s);
    timed_out = log.appears("nothing could be sent for 10 s: connecting again", 300ms);
  }
  EXPECT_TRUE(timed_out);
  EXPECT_TRUE(event_as<CoreEvent::ConnectionLost>(harness.next_event()));
}

TEST(LiveSessionStalled, ACallSwitchDuringASlowSendKeepsTheNewSessionsFirstAudio) {
  LogCapture log;
  TestPeer peer(TestPeer::Options{.receive_buffer = 4096});
  ConnHarness harness(peer.url());
  harness.command(ConnCommand::Connect{});
  peer.accept();
  ASSERT_TRUE(event_as<CoreEvent::ConnectionOpened>(harness.next_event()));
  peer.send_text(MEETING);
  ASSERT_TRUE(event_as<CoreEvent::FromServer>(harness.next_event()));
  harness.command(ConnCommand::Stream{true});
  // The user switches calls: the app stops the stream while a large send is under way, and the peer is
  // slow to read it.
  harness.command(ConnCommand::Stream{false});
  harness.command(ConnCommand::Send{capture_message(std::string(8 << 20, 'A'))});
  log.wait_for("sending capture");
  // Meanwhile the capture thread ends the old session and the new one's first audio comes.
  harness.audio.send(AudioPacket{});
  harness.pictures.send(ClientMessage{ClientMessage::Ping{}});
  for (std::int16_t v = 1; v <= 3; ++v) harness.audio.send(packet_of(1, v, 4));
  TestPeer::Frame large = peer.read();
  ASSERT_TRUE(large.text);
  harness.settle();  // the session takes what waited: both end marks and the new audio
  // The new session's meeting is confirmed: its first audio goes out, none of it dropped by the old
  // session's picture mark.
  peer.send_text(R"({"t":"meeting","meeting":{"id":"m-2","projectId":"p-1","title":"Next","startedAt":2}})");
  ASSERT_TRUE(event_as<CoreEvent::FromServer>(harness.next_event()));
  harness.command(ConnCommand::Stream{true});
  for (std::int16_t v = 1; v <= 3; ++v) EXPECT_EQ(peer.read().data, bytes_of(packet_of(1, v, 4))) << v;
}

TEST(ConnectionTask, AFreshTaskWaitsForConnectAndClosesAtOnce) {
  LogCapture log;
  ConnHarness harness(fmt::format("ws://127.0.0.1:{}/desktop", free_port()));
  EXPECT_TRUE(harness.close());
  log.wait_for("the connection is closed");
  EXPECT_EQ(log.count("connecting to"), 0u);
  EXPECT_EQ(harness.events.receive().status, RecvStatus::Disconnected);  // its event sender went with it
}

TEST(ConnectionTask, TheEndOfTheCommandQueueCountsAsClose) {
  LogCapture log;
  ConnHarness harness(fmt::format("ws://127.0.0.1:{}/desktop", free_port()));
  harness.command(ConnCommand::Connect{});
  log.wait_for("trying again in 1 s");
  harness.commands.reset();
  EXPECT_TRUE(harness.ended(std::chrono::milliseconds(10000)));
  // Its queues closed with it: a capture thread's blocking end mark cannot hang.
  EXPECT_FALSE(harness.audio.send(AudioPacket{}));
}

TEST(ConnectionTask, FailedAttemptsBackOffOneTwoFourEightThenFifteen) {
  LogCapture log;
  const std::string url = fmt::format("ws://127.0.0.1:{}/desktop", free_port());
  ConnHarness harness(url);
  harness.command(ConnCommand::Connect{});
  std::size_t from = 0;
  for (int seconds : {1, 2, 4, 8, 15, 15}) {
    auto at = log.wait_for(fmt::format("trying again in {} s", seconds), from);
    ASSERT_TRUE(at) << seconds;
    from = *at + 1;
    harness.advance(std::chrono::seconds(seconds));
  }
  EXPECT_GE(log.count("WARN tarnix_desktop::net: cannot connect to " + url + ": "), 6u);
  EXPECT_EQ(harness.events.try_receive().status, RecvStatus::Empty);  // a failed attempt posts nothing
}

TEST(ConnectionTask, ConnectDuringTheRetryWaitTriesAtOnceWithTheDelayDoubled) {
  LogCapture log;
  ConnHarness harness(fmt::format("ws://127.0.0.1:{}/desktop", free_port()));
  harness.command(ConnCommand::Connect{});
  auto first = log.wait_for("trying again in 1 s");
  ASSERT_TRUE(first);
  harness.command(ConnCommand::Connect{});
  log.wait_for("trying again in 2 s", *first + 1);
  EXPECT_EQ(log.count("connecting to"), 2u);
}

TEST(ConnectionTask, DisconnectAbandonsAnAttemptSilently) {
  LogCapture log;
  TestPeer peer;
  ConnHarness harness(peer.url());
  harness.command(ConnCommand::Connect{});
  peer.accept_tcp_only();  // the opening handshake is never answered
  harness.command(ConnCommand::Disconnect{});
  harness.command(ConnCommand::Send{hello("t")});
  log.wait_for("offline: hello not sent");
  EXPECT_EQ(log.count("cannot connect"), 0u);
  EXPECT_EQ(log.count("trying again"), 0u);
  harness.command(ConnCommand::Connect{});
  peer.accept_tcp_only();
  EXPECT_EQ(log.count("connecting to"), 2u);
  EXPECT_TRUE(harness.close());
}

TEST(ConnectionTask, AnAttemptThatHangsIsDroppedAfterFifteenSeconds) {
  LogCapture log;
  TestPeer peer;
  ConnHarness harness(peer.url());
  harness.command(ConnCommand::Connect{});
  peer.accept_tcp_only();
  harness.advance(14s);
  harness.advance(1s);
  log.wait_for("WARN tarnix_desktop::net: connecting to " + peer.url() + " took too long");
  log.wait_for("trying again in 1 s");
}

TEST(ConnectionTask, ASessionOfThirtySecondsResetsTheRetryDelay) {
  struct Case {
    std::chrono::seconds lasted;
    int next_delay;
  };
  for (const Case& c : {Case{29s, 2}, Case{30s, 1}}) {
    LogCapture log;
    TestPeer peer;
    ConnHarness harness(peer.url());
    harness.command(ConnCommand::Connect{});
    peer.accept();
    ASSERT_TRUE(event_as<CoreEvent::ConnectionOpened>(harness.next_event()));
    peer.drop();
    ASSERT_TRUE(event_as<CoreEvent::ConnectionLost>(harness.next_event()));
    auto first = log.wait_for("trying again in 1 s");
    ASSERT_TRUE(first);
    harness.advance(1s);
    peer.accept();
    ASSERT_TRUE(event_as<CoreEvent::ConnectionOpened>(harness.next_event()));
    harness.advance(c.lasted);
    peer.drop();
    ASSERT_TRUE(event_as<CoreEvent::ConnectionLost>(harness.next_event()));
    log.wait_for(fmt::format("trying again in {} s", c.next_delay), *first + 1);
  }
}

TEST(ConnectionTask, AnAddressInClearTextToAnotherComputerIsRefused) {
  LogCapture log;
  ConnHarness harness("ws://acme.example.org/desktop");
  harness.command(ConnCommand::Connect{});
  log.wait_for(
      "WARN tarnix_desktop::net: cannot connect to ws://acme.example.org/desktop: plain ws:// is only for "
      "this "
      "computer");
}

}  // namespace
}  // namespace tarnix::testing

namespace tarnix::testing {
namespace {

TEST(ConnectionTask, CloseEndsTheTaskWhileConnectingAndWhileWaitingToRetry) {
  for (bool during_attempt : {true, false}) {
    LogCapture log;
    TestPeer peer;
    const std::string url =
        during_attempt ? peer.url() : fmt::format("ws://127.0.0.1:{}/desktop", free_port());
    ConnHarness harness(url);
    harness.command(ConnCommand::Connect{});
    if (during_attempt) {
      peer.accept_tcp_only();
    } else {
      log.wait_for("trying again in 1 s");
    }
    harness.command(ConnCommand::Close{});
    EXPECT_TRUE(harness.ended(std::chrono::milliseconds(10000))) << during_attempt;
    log.wait_for("the connection is closed");
    EXPECT_EQ(log.count("connecting to"), 1u) << during_attempt;
    EXPECT_EQ(log.count("took too long"), 0u);
  }
}

TEST(ConnectionTask, SetServerWhileConnectingCountsFromTheNextAttempt) {
  LogCapture log;
  TestPeer first;
  TestPeer second;
  ConnHarness harness(first.url());
  harness.command(ConnCommand::Connect{});
  first.accept_tcp_only();
  harness.command(ConnCommand::SetServer{second.url()});
  harness.advance(15s);
  log.wait_for("connecting to " + first.url() + " took too long");
  log.wait_for("trying again in 1 s");
  harness.advance(1s);
  second.accept();
  EXPECT_TRUE(event_as<CoreEvent::ConnectionOpened>(harness.next_event()));
  EXPECT_EQ(log.count("from now on"), 0u);  // offline, the address changes without a line
}

}  // namespace
}  // namespace tarnix::testing
