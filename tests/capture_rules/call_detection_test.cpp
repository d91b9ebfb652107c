/*
 * Tests how detected calls are built from the pids that have recording sessions, the process list
 * and the windows. A process is climbed up its parent chain to the top process of the same app,
 * with a cap on chain length. The pids in an app's tree are collected, one window is chosen per
 * app, and app ids are mapped to display names. find_calls and list_calls_now run over fake
 * sources that return fixed answers and count snapshots.
 */
#include "capture/call_detection.hpp"

#include <gtest/gtest.h>

#include <map>

namespace tarnix {
namespace {

// No process has a known creation time, so age never blocks a climb.
const CreationTime NO_TIMES = [](std::uint32_t) { return std::optional<std::uint64_t>(); };

// Builds a creation-time lookup from a map; pids absent from the map have no time.
CreationTime times(std::map<std::uint32_t, std::uint64_t> t) {
  return [t](std::uint32_t pid) -> std::optional<std::uint64_t> {
    const auto it = t.find(pid);
    if (it == t.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ClimbToTop, FollowsOnlyParentsOfTheSameApp) {
  struct Case {
    const char* what;
    ProcessSnapshot snapshot;
    CreationTime creation;
    std::uint32_t expected;
  };
  // Each case climbs from pid 11. A parent created later than its child (500 > 400) is taken as a
  // reused id and not climbed; an equal time, or a missing time, still allows the climb.
  const Case cases[] = {
      {"same name, any case", {{10, {"Zoom", 1}}, {11, {"zoom", 10}}}, NO_TIMES, 10},
      {"an embedded web view", {{10, {"teams", 1}}, {11, {"msedgewebview2.exe", 10}}}, NO_TIMES, 10},
      {"the same call app under another name", {{10, {"zoom", 1}}, {11, {"cpthost", 10}}}, NO_TIMES, 10},
      {"two browsers stay apart", {{10, {"firefox", 1}}, {11, {"chrome", 10}}}, NO_TIMES, 11},
      {"an unknown parent", {{10, {"bash", 1}}, {11, {"zoom", 10}}}, NO_TIMES, 11},
      {"a reused parent id (younger parent)",
       {{10, {"zoom", 1}}, {11, {"zoom", 10}}},
       times({{10, 500}, {11, 400}}),
       11},
      {"a parent of the same age",
       {{10, {"zoom", 1}}, {11, {"zoom", 10}}},
       times({{10, 400}, {11, 400}}),
       10},
      {"an unreadable time does not refuse", {{10, {"zoom", 1}}, {11, {"zoom", 10}}}, times({{11, 400}}), 10},
      {"its own parent", {{11, {"zoom", 11}}}, NO_TIMES, 11},
      {"a parent missing from the snapshot", {{11, {"zoom", 10}}}, NO_TIMES, 11},
      {"a process missing from the snapshot", {{10, {"zoom", 1}}}, NO_TIMES, 11},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(climb_to_top(c.snapshot, 11, c.creation), c.expected) << c.what;
  }
}

TEST(ClimbToTop, StopsAfterSixtyFourSteps) {
  ProcessSnapshot chain;
  for (std::uint32_t pid = 1; pid <= 100; ++pid) chain[pid] = {"zoom", pid - 1};
  // Each of the 100 "zoom" processes has parent pid-1. The climb from 100 stops after
  // PROCESS_CHAIN_MAX steps, at 100 - PROCESS_CHAIN_MAX.
  EXPECT_EQ(climb_to_top(chain, 100, NO_TIMES), 100u - PROCESS_CHAIN_MAX);
}

TEST(DescendsFrom, LooksAtMostSixtyFourIdsUpTheChain) {
  ProcessSnapshot chain;
  for (std::uint32_t pid = 1; pid <= 100; ++pid) chain[pid] = {"x", pid - 1};
  EXPECT_TRUE(descends_from(chain, 100, 100));  // the process itself
  // The ids met start with the process itself, so 64 ids run from 100 down to 37, and 36 would be
  // the 65th. A process that is its own parent never reaches 4.
  EXPECT_TRUE(descends_from(chain, 100, 37));   // the 64th id met
  EXPECT_FALSE(descends_from(chain, 100, 36));
  EXPECT_FALSE(descends_from({{5, {"x", 5}}}, 5, 4));
}

TEST(ProcessTree, HoldsOnlyDescendantsReachedThroughTheSameName) {
  const ProcessSnapshot snapshot = {
      {10, {"chrome", 1}},  {11, {"Chrome", 10}}, {12, {"chrome", 11}},
      {13, {"helper", 10}}, {14, {"chrome", 13}}, {15, {"other", 10}},
  };
  // 11 joins despite the different case. 14 is a chrome but is reached only through "helper" 13,
  // so it is left out. An unknown root gives a set of just itself.
  EXPECT_EQ(process_tree_pids(snapshot, 10), (std::unordered_set<std::uint32_t>{10, 11, 12}));
  EXPECT_EQ(process_tree_pids(snapshot, 99), (std::unordered_set<std::uint32_t>{99}));
}

TEST(ChooseCallWindow, PrefersMeetingTitlesThenShownThenLargerThenLater) {
  const WindowInfo meet_small{"Meet - abc-defg-hij", 1, 100, 1, false};
  const WindowInfo mail_large{"Inbox - Mail", 2, 10000, 1, false};
  const WindowInfo meet_hidden_large{"Google Meet", 3, 50000, 1, true};
  const WindowInfo plain_hidden_huge{"Docs", 4, 90000, 1, true};
  const WindowInfo plain_a{"A", 5, 500, 1, false};
  const WindowInfo plain_b{"B", 6, 500, 1, false};
  struct Case {
    const char* what;
    std::string exe;
    std::vector<const WindowInfo*> windows;
    const WindowInfo* expected;
  };
  // For chrome only meeting-like titles rank first, then shown over minimised, then larger, then
  // the later one in the list. For zoom every title counts as a meeting, so the larger mail window
  // wins.
  const Case cases[] = {
      {"a meeting title beats a larger window", "chrome", {&mail_large, &meet_small}, &meet_small},
      {"shown beats minimised among meetings", "chrome", {&meet_hidden_large, &meet_small}, &meet_small},
      {"no meeting: shown beats a larger minimised", "chrome", {&plain_hidden_huge, &plain_a}, &plain_a},
      {"equal keys: the one further down", "chrome", {&plain_a, &plain_b}, &plain_b},
      {"a single window even when minimised", "chrome", {&plain_hidden_huge}, &plain_hidden_huge},
      {"a meeting app: every title counts", "zoom", {&plain_a, &mail_large}, &mail_large},
      {"no window", "zoom", {}, nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_call_window(c.windows, c.exe), c.expected) << c.what;
}

TEST(CallAppDisplayName, ComparesIdsExactly) {
  EXPECT_EQ(call_app_display_name("zoom"), "Zoom");
  EXPECT_EQ(call_app_display_name("system"), "Computer audio");
  // Ids are matched case-sensitively, so "Zoom" falls to the generic name.
  EXPECT_EQ(call_app_display_name("Zoom"), "Call");
}

struct FakeSessions : SessionSource {
  // The sessions' answer, or an error; the per-item error callback is never called.
  Result<std::vector<std::uint32_t>> answer = std::vector<std::uint32_t>{};
  Result<std::vector<std::uint32_t>> active_capture_pids(
      const std::function<void(std::size_t, const Error&)>&) override {
    return answer;
  }
};

struct FakeProcesses : ProcessSource {
  Result<ProcessSnapshot> snap = ProcessSnapshot{};
  std::map<std::uint32_t, std::string> images;
  // The pid this program runs as; processes below it are this program's own.
  std::uint32_t own = 1000;
  int snapshots = 0;
  Result<ProcessSnapshot> snapshot() override {
    ++snapshots;
    return snap;
  }
  std::optional<std::string> image_name(std::uint32_t pid) override {
    const auto it = images.find(pid);
    if (it == images.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::uint64_t> creation_time(std::uint32_t) override { return std::nullopt; }
  std::uint32_t own_pid() override { return own; }
};

struct FakeWindows : WindowSource {
  std::vector<WindowInfo> windows;
  std::vector<WindowInfo> list_windows() override { return windows; }
};

TEST(FindCalls, NamesEachAppOnceUnderItsTopProcessAndSkipsThisProgram) {
  FakeSessions sessions;
  FakeProcesses processes;
  FakeWindows windows;
  // 21 climbs to chrome 20, whose chosen window is titled "Meet ..." and so is named "meet". 11
  // and 12 both climb to zoom 10, which is listed once. 1001 descends from this program (1000) and
  // is skipped, and 30 (bash) is not listed. 40 is missing from the snapshot but is named through
  // image_name, while 50 has no name and is dropped. The results follow the order in which the
  // sessions first name each app.
  sessions.answer = std::vector<std::uint32_t>{21, 11, 12, 1001, 30, 40, 50};
  processes.snap = ProcessSnapshot{
      {10, {"zoom", 1}},    {11, {"zoom", 10}},    {12, {"zoom", 11}},       {20, {"chrome", 1}},
      {21, {"chrome", 20}}, {1000, {"tarnix", 1}}, {1001, {"chrome", 1000}}, {30, {"bash", 1}},
  };
  processes.images = {{40, "slack"}};  // 50: gone before it could be named
  windows.windows = {
      {"Inbox - Mail", 1, 10000, 20, false},
      {"Meet - abc-defg-hij", 2, 100, 21, false},
      {"Zoom Meeting", 3, 100, 12, false},
  };
  auto calls = find_calls(sessions, processes, windows);
  ASSERT_TRUE(calls.ok());
  ASSERT_EQ(calls->size(), 3u);
  EXPECT_EQ((*calls)[0].app, "meet");
  EXPECT_EQ((*calls)[0].pid, 20u);
  EXPECT_EQ((*calls)[0].title, "Meet - abc-defg-hij");
  EXPECT_EQ((*calls)[1].app, "zoom");
  EXPECT_EQ((*calls)[1].file_name, "zoom");
  EXPECT_EQ((*calls)[1].pid, 10u);
  EXPECT_EQ((*calls)[1].title, "Zoom Meeting");
  EXPECT_EQ((*calls)[2].app, "slack");
  EXPECT_EQ((*calls)[2].pid, 40u);
  EXPECT_EQ((*calls)[2].title, std::nullopt);
}

TEST(FindCalls, NoRecorderNeedsNoProcessList) {
  FakeSessions sessions;
  FakeProcesses processes;
  FakeWindows windows;
  auto calls = find_calls(sessions, processes, windows);
  ASSERT_TRUE(calls.ok());
  EXPECT_TRUE(calls->empty());
  // With no session pids, find_calls returns before taking a process snapshot.
  EXPECT_EQ(processes.snapshots, 0);
}

TEST(ListCallsNow, AFailureGivesAnEmptyList) {
  FakeSessions sessions;
  FakeProcesses processes;
  FakeWindows windows;
  sessions.answer = Error("Connection refused").context("could not reach the audio devices");
  // list_calls_now turns either failure into an empty list, while find_calls passes the error and
  // its context through.
  EXPECT_TRUE(list_calls_now(sessions, processes, windows).empty());
  sessions.answer = std::vector<std::uint32_t>{5};
  processes.snap = Error("No such file or directory").context("could not list the processes");
  auto calls = find_calls(sessions, processes, windows);
  ASSERT_FALSE(calls.ok());
  EXPECT_EQ(calls.error().to_string(), "could not list the processes: No such file or directory");
  EXPECT_TRUE(list_calls_now(sessions, processes, windows).empty());
}

}  // namespace
}  // namespace tarnix
