// The limit on links the window's pages hand to the browser.
#include "shell/outside_open_limit.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace tarnix {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

const auto START = std::chrono::steady_clock::time_point{} + 1000s;

TEST(OutsideOpenLimit, AFewAtOnceThenOneForEachIntervalThatPasses) {
  struct Step {
    std::chrono::milliseconds at;  // since the start
    bool allowed;
  };
  const Step steps[] = {
      {0ms, true},     {0ms, true},    {10ms, true},    {20ms, false},  // three at once, not a fourth
      {1999ms, false}, {2000ms, true}, {2001ms, false},                 // then one per interval
      {6000ms, true},  {6000ms, true}, {6000ms, false},                 // two intervals, two more
      {60s, true},     {60s, true},    {60s, true},     {60s, false},   // never more than three saved up
  };
  OutsideOpenLimit limit(START);
  for (const Step& step : steps) {
    EXPECT_EQ(limit.allow(START + step.at), step.allowed) << step.at.count() << " ms";
  }
}

TEST(OutsideOpenLimit, LinksBeyondTheLimitAreDroppedWithAWarning) {
  testing::LogCapture log;
  std::vector<std::string> opened;
  auto now = START;
  auto open =
      limit_outside_opens([&](const std::string& link) { opened.push_back(link); }, [&] { return now; });

  for (int i = 0; i < 5; ++i) open("https://example.test/" + std::to_string(i));
  // What is no link for the browser is not counted: the opener refuses it on its own.
  open("file:///etc/passwd");
  now += OUTSIDE_OPEN_INTERVAL;
  open("mailto:ana@example.test");
  open("https://example.test/late");

  EXPECT_THAT(opened, ElementsAre("https://example.test/0", "https://example.test/1",
                                  "https://example.test/2", "file:///etc/passwd", "mailto:ana@example.test"));
  EXPECT_THAT(
      log.at(LogLevel::Warn),
      ElementsAre("not opened outside the window, too many links at once: https://example.test/3",
                  "not opened outside the window, too many links at once: https://example.test/4",
                  "not opened outside the window, too many links at once: https://example.test/late"));
}

}  // namespace
}  // namespace tarnix
