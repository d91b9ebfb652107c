#include "platform/linux/stream_mixer.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace tarnix {
namespace {

// Stereo frames numbered from `first`: left = n, right = -n, so a frame out of place shows.
std::vector<float> frames(int first, int count) {
  std::vector<float> v;
  for (int n = first; n < first + count; ++n) {
    v.push_back(static_cast<float>(n));
    v.push_back(static_cast<float>(-n));
  }
  return v;
}

void push(StreamMixer& m, StreamMixer::Id id, const std::vector<float>& v) {
  m.push(id, v.data(), v.size());
}

TEST(StreamMixer, StreamsThatDeliverInTurnStayInStepAndInTime) {
  // Two taps of the same moment whose blocks arrive on different passes: each pass may see only one of
  // them. The sum must be the two blocks added frame by frame, and no longer than what was recorded.
  StreamMixer m(2, 100, 1000);
  const auto a = m.add();
  const auto b = m.add();
  std::vector<float> out;
  push(m, a, frames(0, 10));
  push(m, b, frames(1000, 10));
  m.mix(out);
  for (int block = 1; block < 10; ++block) {
    push(m, a, frames(block * 10, 10));
    m.mix(out);
    push(m, b, frames(1000 + block * 10, 10));
    m.mix(out);
  }
  ASSERT_EQ(out.size(), 2u * 100);
  for (int n = 0; n < 100; ++n) {
    EXPECT_EQ(out[2 * n], static_cast<float>(n + 1000 + n)) << n;
    EXPECT_EQ(out[2 * n + 1], -static_cast<float>(n + 1000 + n)) << n;
  }
}

TEST(StreamMixer, ANewStreamHoldsNobodyBackBeforeItsFirstSound) {
  StreamMixer m(2, 100, 1000);
  const auto a = m.add();
  const auto b = m.add();  // made, not yet heard
  std::vector<float> out;
  push(m, a, frames(1, 5));
  EXPECT_EQ(m.mix(out), 5u);
  push(m, a, frames(6, 3));
  push(m, b, frames(100, 2));
  EXPECT_EQ(m.mix(out), 2u) << "now a waits for b";
  const std::vector<float> want{1, -1, 2, -2, 3, -3, 4, -4, 5, -5, 106, -106, 108, -108};
  EXPECT_EQ(out, want);
}

TEST(StreamMixer, AStreamFallingTooFarBehindIsTakenAsSilence) {
  // A paused stream: the others wait for it up to the lag, then go on without it.
  StreamMixer m(2, 10, 1000);
  const auto a = m.add();
  const auto b = m.add();
  std::vector<float> out;
  push(m, a, frames(1, 1));
  push(m, b, frames(1, 1));
  EXPECT_EQ(m.mix(out), 1u);
  push(m, a, frames(2, 8));
  EXPECT_EQ(m.mix(out), 0u) << "b may still be on its way";
  push(m, a, frames(10, 8));
  EXPECT_EQ(m.mix(out), 6u) << "a holds 16, at most 10 wait for b";
  EXPECT_EQ(out[2], 2.0f);
  push(m, b, frames(500, 10));  // b comes back
  EXPECT_EQ(m.mix(out), 10u);
  EXPECT_EQ(out[2 * 7], 8.0f + 500.0f);
}

TEST(StreamMixer, AnEndedStreamIsMixedToItsEndThenForgotten) {
  StreamMixer m(2, 100, 1000);
  const auto a = m.add();
  const auto b = m.add();
  std::vector<float> out;
  push(m, a, frames(1, 3));
  push(m, b, frames(1, 5));
  m.end(b);
  EXPECT_EQ(m.mix(out), 3u) << "what b holds still waits for a";
  EXPECT_EQ(m.streams(), 2u);
  m.end(a);
  EXPECT_EQ(m.mix(out), 2u) << "nothing runs: the rest goes out";
  EXPECT_EQ(m.streams(), 0u);
  const std::vector<float> want{2, -2, 4, -4, 6, -6, 4, -4, 5, -5};
  EXPECT_EQ(out, want);
  const auto c = m.add();
  m.end(c);
  EXPECT_EQ(m.streams(), 0u) << "a stream ended before any sound leaves nothing";
}

TEST(StreamMixer, HolesAreSilenceAndTheOldestGoWholeFramesAtATime) {
  StreamMixer m(2, 4, 6);
  const auto a = m.add();
  std::vector<float> out;
  push(m, a, frames(1, 2));
  m.push(a, nullptr, 4);  // two frames of silence
  push(m, a, frames(5, 1));
  const std::vector<float> odd{7, -7, 8};  // a frame and a half: the half waits for its other channel
  m.push(a, odd.data(), odd.size());
  // 6 whole frames and a half are held when at most 6 may be: the first frame goes, and no channel moves.
  EXPECT_EQ(m.mix(out), 5u);
  const std::vector<float> want{2, -2, 0, 0, 0, 0, 5, -5, 7, -7};
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace tarnix
