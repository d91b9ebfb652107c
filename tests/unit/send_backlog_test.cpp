/*
 * Checks the send backlog, which holds outgoing audio packets and one pending message while
 * streaming is off or the server is not ready. Free functions push a packet, offer a message,
 * switch streaming and clear the backlog, all working on a plain SendBacklog whose fields the
 * tests read and set directly. Items wait until backlog_set_streaming(true) finds server_ready
 * set. That call hands back the waiting packets oldest first and then the message. From then on
 * each push or offer returns its item at once instead of queuing it.
 */
#include "core/send_backlog.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace tarnix {
namespace {

// Packet n carries n in its two sample bytes, so that order can be read back.
AudioPacket packet(int n) {
  // Byte 0 is fixed at 1 and bytes 1 and 2 hold n low byte first, so packet(300) carries 44 and 1,
  // and number() rebuilds 44 | 1 << 8 = 300.
  return {1, static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8)};
}
int number(const AudioPacket& p) {
  return p.at(1) | (p.at(2) << 8);
}

ClientMessage picture(std::uint32_t width) {
  return {ClientMessage::Capture{"image/jpeg", std::string(1000, 'A'), width, 10}};
}

// Reads the ring by index, oldest packet first, so the result can be compared with range().
std::vector<int> queued(const SendBacklog& b) {
  std::vector<int> out;
  for (std::size_t i = 0; i < b.packets.size(); ++i) out.push_back(number(b.packets[i]));
  return out;
}

// Both ends are included, so range(51, 150) has 100 numbers.
std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int n = from; n <= to; ++n) out.push_back(n);
  return out;
}

// The items as text: "a7" for audio packet 7, "m640" for the picture message 640 wide.
std::vector<std::string> describe(const std::vector<Outgoing>& items) {
  std::vector<std::string> out;
  for (const Outgoing& item : items) {
    if (const auto* a = std::get_if<Outgoing::Audio>(&item.kind)) {
      out.push_back(std::string("a").append(std::to_string(number(a->packet))));
    } else {
      const auto& m = std::get<Outgoing::Message>(item.kind).message;
      out.push_back(std::string("m").append(std::to_string(std::get<ClientMessage::Capture>(m.kind).width)));
    }
  }
  return out;
}

TEST(SendBacklog, KeepsTheNewestHundredPacketsWhileWaiting) {
  struct Case {
    int pushes;
    std::vector<int> kept;
    std::uint64_t dropped;
  };
  // The cap is 100 packets, and each push past it drops the oldest and adds one to dropped: 150
  // pushes keep 51 to 150 and count 50.
  const Case cases[] = {
      {1, {1}, 0},
      {100, range(1, 100), 0},
      {101, range(2, 101), 1},
      {150, range(51, 150), 50},
      {1000, range(901, 1000), 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pushes);
    SendBacklog b;
    // While the backlog is not live, a push queues its packet and hands nothing back.
    for (int n = 1; n <= c.pushes; ++n) EXPECT_FALSE(backlog_push_packet(b, packet(n)).has_value());
    EXPECT_EQ(queued(b), c.kept);
    EXPECT_EQ(b.dropped, c.dropped);
  }
}

TEST(SendBacklog, GoesLiveOnlyOnceTheServerIsReady) {
  SendBacklog b;
  for (int n = 1; n <= 3; ++n) backlog_push_packet(b, packet(n));
  backlog_offer_message(b, picture(640));

  EXPECT_TRUE(backlog_set_streaming(b, true).empty());  // not ready: everything goes on waiting
  EXPECT_FALSE(b.streaming);
  EXPECT_EQ(queued(b), range(1, 3));
  EXPECT_TRUE(b.pending.has_value());

  // Readiness is a separate flag, set here by hand. Only with it does the streaming request take
  // effect and drain the queue, packets first and the message last.
  b.server_ready = true;
  EXPECT_EQ(describe(backlog_set_streaming(b, true)), (std::vector<std::string>{"a1", "a2", "a3", "m640"}));
  EXPECT_TRUE(b.streaming);
  EXPECT_TRUE(b.packets.empty());
  EXPECT_FALSE(b.pending.has_value());

  EXPECT_TRUE(backlog_set_streaming(b, true).empty());  // already live
}

TEST(SendBacklog, HandsBackWhatWaitedWhenReadyBeforeTheFirstItem) {
  SendBacklog b;
  b.server_ready = true;
  EXPECT_TRUE(backlog_set_streaming(b, true).empty());
  EXPECT_TRUE(b.streaming);
  // Live: every item comes straight back and nothing is queued.
  const auto back = backlog_push_packet(b, packet(5));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(number(*back), 5);
  const auto message = backlog_offer_message(b, picture(320));
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(std::get<ClientMessage::Capture>(message->kind).width, 320u);
  EXPECT_TRUE(b.packets.empty());
  EXPECT_FALSE(b.pending.has_value());
}

TEST(SendBacklog, KeepsOnlyTheNewestPictureAndSendsItLast) {
  struct Case {
    int packets;
    std::vector<std::uint32_t> offered;
    std::vector<std::string> sent;
  };
  // Offering 640 and then 800 keeps only 800. The message goes out after the packets even though
  // it was offered before them, and replacing it does not add to dropped.
  const Case cases[] = {
      {2, {640, 800}, {"a1", "a2", "m800"}},
      {0, {640}, {"m640"}},
      {0, {}, {}},
      {1, {}, {"a1"}},
  };
  for (const Case& c : cases) {
    SendBacklog b;
    for (const std::uint32_t width : c.offered)
      EXPECT_FALSE(backlog_offer_message(b, picture(width)).has_value());
    for (int n = 1; n <= c.packets; ++n) backlog_push_packet(b, packet(n));
    b.server_ready = true;
    EXPECT_EQ(describe(backlog_set_streaming(b, true)), c.sent);
    EXPECT_EQ(b.dropped, 0u);
  }
}

TEST(SendBacklog, TurningOffDropsWhatWaitsWithoutCounting) {
  SendBacklog b;
  for (int n = 1; n <= 120; ++n) backlog_push_packet(b, packet(n));
  backlog_offer_message(b, picture(640));
  // Turning off discards the queue and the pending message without counting them, so dropped stays
  // at the 20 counted while 120 packets were pushed.
  EXPECT_TRUE(backlog_set_streaming(b, false).empty());
  EXPECT_TRUE(b.packets.empty());
  EXPECT_FALSE(b.pending.has_value());
  EXPECT_EQ(b.dropped, 20u);

  // It queues again afterwards, in order, through the reused ring.
  for (int n = 200; n <= 350; ++n) backlog_push_packet(b, packet(n));
  EXPECT_EQ(queued(b), range(251, 350));
  EXPECT_EQ(b.dropped, 71u);

  b.server_ready = true;
  backlog_set_streaming(b, true);
  EXPECT_TRUE(backlog_set_streaming(b, false).empty());
  EXPECT_FALSE(b.streaming);
  EXPECT_TRUE(b.server_ready);  // only the connection changes it
}

TEST(SendBacklog, ClearDropsTheItemsAndKeepsTheState) {
  SendBacklog b;
  for (int n = 1; n <= 101; ++n) backlog_push_packet(b, packet(n));
  backlog_offer_message(b, picture(640));
  // Clearing empties the queue and the message but leaves dropped, streaming and server_ready as
  // they were.
  backlog_clear(b);
  EXPECT_TRUE(b.packets.empty());
  EXPECT_FALSE(b.pending.has_value());
  EXPECT_EQ(b.dropped, 1u);
  EXPECT_FALSE(b.streaming);

  b.server_ready = true;
  backlog_set_streaming(b, true);
  backlog_clear(b);
  EXPECT_TRUE(b.streaming);
  EXPECT_TRUE(b.server_ready);
}

TEST(SendBacklog, MovesItemsWithoutCopying) {
  SendBacklog b;
  AudioPacket first = packet(1);
  const std::uint8_t* first_bytes = first.data();
  ClientMessage message = picture(640);
  const char* picture_bytes = std::get<ClientMessage::Capture>(message.kind).data.data();

  // Both items are passed by move, and the checks below compare buffer addresses, so the same
  // storage must come out of the backlog.
  backlog_push_packet(b, std::move(first));
  backlog_offer_message(b, std::move(message));
  b.server_ready = true;
  std::vector<Outgoing> out = backlog_set_streaming(b, true);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(std::get<Outgoing::Audio>(out[0].kind).packet.data(), first_bytes);
  const auto& sent = std::get<Outgoing::Message>(out[1].kind).message;
  EXPECT_EQ(std::get<ClientMessage::Capture>(sent.kind).data.data(), picture_bytes);

  AudioPacket live = packet(2);
  const std::uint8_t* live_bytes = live.data();
  // Once live, the returned packet still owns the buffer it was pushed with.
  EXPECT_EQ(backlog_push_packet(b, std::move(live))->data(), live_bytes);
}

}  // namespace
}  // namespace tarnix
