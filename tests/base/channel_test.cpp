#include "base/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/support/manual_clock.hpp"

namespace tarnix {
namespace {

TEST(Channel, BoundedRefusesWhenFullAndKeepsOrder) {
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), TrySend::Sent);
  EXPECT_EQ(tx.try_send(3), TrySend::Full);
  EXPECT_EQ(*rx.try_receive().item, 1);
  EXPECT_EQ(tx.try_send(4), TrySend::Sent);
  EXPECT_EQ(*rx.try_receive().item, 2);
  EXPECT_EQ(*rx.try_receive().item, 4);
  EXPECT_EQ(rx.try_receive().status, RecvStatus::Empty);
}

TEST(Channel, SlotKeepsOnlyTheNewest) {
  auto [tx, rx] = slot_channel<std::string>();
  EXPECT_EQ(tx.try_send("old"), TrySend::Sent);
  EXPECT_TRUE(tx.send("new"));
  EXPECT_EQ(rx.size(), 1u);
  EXPECT_EQ(*rx.try_receive().item, "new");
}

TEST(Channel, DisconnectedOnlyAfterTheLastSenderAndTheLastItem) {
  auto [tx, rx] = unbounded_channel<int>();
  Sender<int> second = tx;
  tx.send(7);
  tx.reset();
  EXPECT_FALSE(rx.is_disconnected());
  second.reset();
  EXPECT_FALSE(rx.is_disconnected());  // the item is still there
  EXPECT_EQ(*rx.receive().item, 7);
  EXPECT_TRUE(rx.is_disconnected());
  EXPECT_EQ(rx.receive().status, RecvStatus::Disconnected);
  EXPECT_EQ(rx.try_receive().status, RecvStatus::Disconnected);
}

TEST(Channel, ClosingTheReceiverReleasesABlockedSender) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::atomic<int> result{-1};
  std::thread producer([&, tx = tx]() mutable { result = tx.send(2) ? 1 : 0; });
  rx.close();
  producer.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(tx.try_send(3), TrySend::Closed);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, BlockedSenderGoesOnOnceThereIsRoom) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::thread producer([tx = tx]() mutable { EXPECT_TRUE(tx.send(2)); });
  EXPECT_EQ(*rx.receive().item, 1);
  EXPECT_EQ(*rx.receive().item, 2);
  producer.join();
}

TEST(Channel, WakeHookRunsForItemsAndForTheLastSender) {
  auto [tx, rx] = unbounded_channel<int>();
  std::atomic<int> wakes{0};
  rx.set_wake([&] { ++wakes; });
  tx.send(1);
  EXPECT_EQ(tx.try_send(2), TrySend::Sent);
  Sender<int> other = tx;
  other.reset();  // not the last
  EXPECT_EQ(wakes.load(), 2);
  tx.reset();
  EXPECT_EQ(wakes.load(), 3);
}

TEST(Channel, ReceiveUntilFollowsTheInjectedClock) {
  testing::ManualClock clock;
  auto [tx, rx] = bounded_channel<int>(4);
  const Instant deadline = clock.now() + std::chrono::seconds(2);
  Recv<int> got;
  std::thread waiter([&] { got = rx.receive_until(clock, deadline); });
  clock.advance(std::chrono::seconds(1));
  clock.advance(std::chrono::seconds(1));
  waiter.join();
  EXPECT_EQ(got.status, RecvStatus::Timeout);

  tx.send(5);
  EXPECT_EQ(*rx.receive_until(clock, deadline).item, 5);  // an item waiting is taken even past the deadline
}

TEST(Channel, ReceiveUntilEndsWhenTheSendersGo) {
  testing::ManualClock clock;
  auto [tx, rx] = bounded_channel<int>(4);
  Recv<int> got;
  std::thread waiter([&] { got = rx.receive_until(clock, clock.now() + std::chrono::hours(1)); });
  tx.reset();
  waiter.join();
  EXPECT_EQ(got.status, RecvStatus::Disconnected);
}

}  // namespace
}  // namespace tarnix
