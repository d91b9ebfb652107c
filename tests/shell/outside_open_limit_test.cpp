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
const std::string TOO_MANY = "not opened outside the window, too many links at once";
const std::string MORE_NOT_OPENED = "more link(s) were not opened outside the window: too many links at once";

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

TEST(OutsideOpenLimit, AFirstDropIsNamedAndTheRestCountedOnceAnInterval) {
  testing::LogCapture log;
  std::vector<std::string> opened;
  auto now = START;
  auto open =
      limit_outside_opens([&](const std::string& link) { opened.push_back(link); }, [&] { return now; });

  // A page opens a window every 10 ms for five seconds: three at once, then one each interval.
  for (int i = 0; i < 500; ++i) {
    now = START + i * 10ms;
    open("https://example.test/" + std::to_string(i));
  }
  // What is no link for the browser is not counted: the opener refuses it on its own.
  open("file:///etc/passwd");
  EXPECT_THAT(opened,
              ElementsAre("https://example.test/0", "https://example.test/1", "https://example.test/2",
                          "https://example.test/200", "https://example.test/400", "file:///etc/passwd"));
  // The first drop (at 30 ms) is named; the next line comes with the first drop an interval later (2030 ms:
  // links 4 to 203 but 200), and so on.
  EXPECT_THAT(log.at(LogLevel::Warn), ElementsAre(TOO_MANY + ": https://example.test/3",
                                                  "199 " + MORE_NOT_OPENED, "199 " + MORE_NOT_OPENED));

  // The loop has stopped: the drops it left uncounted (404 to 499) are written with the next link opened...
  now = START + 10s;
  open("mailto:ana@example.test");
  // ...and a drop long after names its link again.
  now = START + 60s;
  for (int i = 0; i < 4; ++i) open("https://example.test/again/" + std::to_string(i));

  EXPECT_EQ(opened.size(), 10u);
  EXPECT_THAT(
      log.at(LogLevel::Warn),
      ElementsAre(TOO_MANY + ": https://example.test/3", "199 " + MORE_NOT_OPENED, "199 " + MORE_NOT_OPENED,
                  "96 " + MORE_NOT_OPENED, TOO_MANY + ": https://example.test/again/3"));
}

}  // namespace
}  // namespace tarnix
