/*
 * Checks how classify_call_app turns a process name and an optional window title into a service
 * id, how app_label names an id, and how sort_calls_browser_last orders detected calls.
 */
#include "core/call_apps.hpp"

#include <gtest/gtest.h>

namespace tarnix {
namespace {

TEST(ClassifyCallApp, NamesAndTitles) {
  struct Case {
    const char* name;
    std::optional<std::string_view> title;
    std::optional<std::string_view> expected;
  };
  // Names are trimmed of Unicode spaces, compared without case, and may end in a single .exe. For
  // browsers and the embedded web view the title decides; a browser whose title names no service
  // gives "browser". The last two browser cases set which service wins when a title names two.
  const Case cases[] = {
      {"Zoom.exe", {}, "zoom"},
      {" \tZOOM.EXE\u3000", {}, "zoom"},
      {"zoom", {}, "zoom"},
      {"CptHost.exe", {}, "zoom"},
      {"Zoom.exe.exe", {}, std::nullopt},
      {"zoom.ex", {}, std::nullopt},
      {".exe", {}, std::nullopt},
      {"   ", {}, std::nullopt},
      {"", {}, std::nullopt},
      {"ms-teams.exe", {}, "teams"},
      {"MSTeams.exe", {}, "teams"},
      {"teams-for-linux", {}, "teams"},
      {"msedgewebview2.exe", "Chat | Microsoft TEAMS", "teams"},
      {"msedgewebview2.exe", "Outlook", std::nullopt},
      {"msedgewebview2.exe", {}, std::nullopt},
      {"chrome.exe", "Meet - abc-defg-hij", "meet"},
      {"chrome.exe", "Meet \u2013 abc-defg-hij", "meet"},
      {"chrome.exe", "Standup - Google Meet", "meet"},
      {"chrome.exe", "Zoom Meeting", "zoom"},
      {"chrome.exe", "Inbox", "browser"},
      {"chrome.exe", {}, "browser"},
      {"firefox.exe", "Meeting notes", "browser"},
      {"chromium", "Meet - x", "meet"},
      {"firefox-esr", "Weekly | Teams", "teams"},
      {"vivaldi-bin", "Webex meeting", "webex"},
      {"Arc.exe", {}, "browser"},
      {"arcade.exe", {}, std::nullopt},
      {"chrome.exe", "zoom and webex", "zoom"},
      {"chrome.exe", "google meet on microsoft teams", "meet"},
      {"com.apple.FaceTime", {}, "facetime"},
      {"com.apple.Safari", "Google Meet", "meet"},
      {"Slack.exe", {}, "slack"},
      {"Discord.exe", {}, "discord"},
      {"CiscoCollabHost.exe", {}, "webex"},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_call_app(c.name, c.title), c.expected) << c.name;
}

TEST(AppLabel, ExactIdsOnly) {
  EXPECT_EQ(app_label("zoom"), "Zoom");
  EXPECT_EQ(app_label("meet"), "Google Meet");
  EXPECT_EQ(app_label("system"), "Computer audio");
  // Ids match exactly and with case; anything else is labelled Call.
  EXPECT_EQ(app_label("Zoom"), "Call");
  EXPECT_EQ(app_label(""), "Call");
}

TEST(SortCalls, BrowserCallsLastInTheirOrder) {
  // Fields in order: id, process name, title, process id.
  std::vector<DetectedCall> calls = {
      {"browser", "a", {}, 1}, {"zoom", "b", {}, 2}, {"browser", "c", {}, 3}, {"teams", "d", {}, 4}};
  // Browser entries move after the others, and both groups keep their order, as in a stable
  // partition.
  sort_calls_browser_last(calls);
  std::vector<std::uint32_t> pids;
  for (const auto& c : calls) pids.push_back(c.pid);
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{2, 4, 1, 3}));
}

}  // namespace
}  // namespace tarnix
