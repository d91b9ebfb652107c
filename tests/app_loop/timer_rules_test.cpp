#include "app/timer_rules.hpp"

#include <gtest/gtest.h>

namespace tarnix {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(TimerRules, LateTicksPushTheNextOneBack) {
  const Mono::time_point t0{};
  const struct {
    milliseconds late;
    milliseconds next;
  } cases[] = {
      {milliseconds(0), milliseconds(3000)},
      {milliseconds(5), milliseconds(3000)},
      {milliseconds(6), milliseconds(3006)},
      {milliseconds(7000), milliseconds(10000)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_delayed(t0, t0 + c.late, seconds(3)), t0 + c.next) << c.late.count();
  }
}

TEST(TimerRules, TheSecondTickSkipsWhatItMissed) {
  const Mono::time_point start{};
  EXPECT_EQ(next_skipping(start, start, seconds(1)), start + seconds(1));
  EXPECT_EQ(next_skipping(start, start + milliseconds(999), seconds(1)), start + seconds(1));
  EXPECT_EQ(next_skipping(start, start + seconds(1), seconds(1)), start + seconds(2));
  // Blocked for 4.5 s: one tick at 5 s, not a burst of four.
  EXPECT_EQ(next_skipping(start, start + milliseconds(4500), seconds(1)), start + seconds(5));
}

}  // namespace
}  // namespace tarnix
