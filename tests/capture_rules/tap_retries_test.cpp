#include "platform/linux/tap_retries.hpp"

#include <gtest/gtest.h>

namespace tarnix {
namespace {

using namespace std::chrono_literals;

const TapRetries::Time T0{std::chrono::seconds(100)};

// A tap the server refuses is asked for again once a second, however often the loop passes meanwhile.
TEST(TapRetries, ARefusedTapWaitsForTheDelayThenIsAskedForOnce) {
  TapRetries retries(1000ms);
  retries.tap_ended(7, /*had_run=*/false, T0);
  for (auto t = T0; t < T0 + 1000ms; t += 100ms) {
    EXPECT_TRUE(retries.due(t).empty());
    EXPECT_TRUE(retries.waiting(7, t));
  }
  EXPECT_EQ(retries.due(T0 + 1000ms), std::vector<std::uint32_t>{7});
  EXPECT_FALSE(retries.waiting(7, T0 + 1000ms));
  EXPECT_TRUE(retries.due(T0 + 1100ms).empty());
  EXPECT_FALSE(retries.waiting(8, T0)) << "a stream never refused waits for nothing";
}

// PulseAudio ends the tap of a stream that moves to another output: it is made again there at once.
TEST(TapRetries, ATapThatRanIsAskedForAgainAtOnce) {
  TapRetries retries(1000ms);
  retries.tap_ended(3, /*had_run=*/true, T0);
  EXPECT_FALSE(retries.waiting(3, T0));
  EXPECT_EQ(retries.due(T0), std::vector<std::uint32_t>{3});
}

// A stream that ended is never asked for again, even when its tap was waiting (its number may come back
// with another stream, which is then tapped without waiting).
TEST(TapRetries, AStreamThatEndedIsForgotten) {
  TapRetries retries(1000ms);
  retries.tap_ended(4, /*had_run=*/false, T0);
  retries.tap_ended(5, /*had_run=*/true, T0);
  retries.stream_ended(4);
  retries.stream_ended(5);
  EXPECT_FALSE(retries.waiting(4, T0));
  EXPECT_TRUE(retries.due(T0 + 5s).empty());
}

}  // namespace
}  // namespace tarnix
