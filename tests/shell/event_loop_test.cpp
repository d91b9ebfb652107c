// The main thread's rules over a recording stand-in for the GTK side.
#include "shell/event_loop.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "tests/support/log_capture.hpp"

namespace tarnix {
namespace {

// Only the tooltip is set; the recording ports identify a menu by it.
TrayMenu menu_named(std::string tooltip) {
  TrayMenu menu;
  menu.tooltip = std::move(tooltip);
  return menu;
}

// Only the account is set; the recording ports identify a status by it.
PageStatus status_of(std::string account) {
  PageStatus status;
  status.account = std::move(account);
  return status;
}

// Records each port call as its name followed by its key argument, so a test compares the whole
// order of calls. tray_fails and window_fails make make_tray and make_window return an error with
// context.
class RecordingPorts : public ShellPorts {
 public:
  std::vector<std::string> calls;
  bool tray_fails = false;
  bool window_fails = false;

  Status make_tray(const TrayMenu& menu) override {
    calls.push_back("make_tray " + menu.tooltip);
    if (tray_fails) return Error("no notification area").context("the indicator could not be made");
    return Ok{};
  }
  void update_tray(TrayMenu menu) override { calls.push_back("update_tray " + menu.tooltip); }
  void drop_tray() override { calls.push_back("drop_tray"); }
  void register_notification_identity() override { calls.push_back("register_notification_identity"); }
  Status make_window() override {
    calls.push_back("make_window");
    if (window_fails) return Error("no web view").context("the window could not be made");
    return Ok{};
  }
  void drop_window() override { calls.push_back("drop_window"); }
  void apply_page_status(const PageStatus& status) override {
    // A status without an account is recorded as "-".
    calls.push_back("apply_page_status " + status.account.value_or("-"));
  }
  void show_window() override { calls.push_back("show_window"); }
  void send_page_reply(std::uint64_t id, bool ok, const std::string& text) override {
    calls.push_back(fmt::format("send_page_reply {} {} {}", id, ok, text));
  }
  void open_outside_and_go_home(const std::string& link) override {
    calls.push_back("open_outside_and_go_home " + link);
  }
  void reload_page() override { calls.push_back("reload_page"); }
  void open_join_page() override { calls.push_back("open_join_page"); }
  void tell_join_error(const std::string& text) override { calls.push_back("tell_join_error " + text); }
  void notify(const std::string& title, const std::string& body) override {
    calls.push_back("notify " + title + " | " + body);
  }
  void open_in_browser(const std::string& address) override { calls.push_back("open_in_browser " + address); }
  void ask_app_to_quit() override { calls.push_back("ask_app_to_quit"); }
  void join_app_and_exit() override { calls.push_back("join_app_and_exit"); }
};

using Calls = std::vector<std::string>;

// Every test starts from a shell built on the recording ports, with a start-up address and a
// start-up menu whose tooltip is "Velmora".
class EventLoop : public ::testing::Test {
 protected:
  testing::LogCapture log;
  RecordingPorts ports;
  ShellState shell{ports, "https://team.velmora.example/", menu_named("Velmora")};
};

// Before the first turn nothing reaches the ports. The first turn then uses only the newest menu
// and the newest status ("newest", "b"), and a second call adds no calls.
TEST_F(EventLoop, WhatCameBeforeTheFirstTurnIsShownWhenTheTrayAndWindowAppear) {
  shell_handle_ui_event(shell, UiEvent{UiEvent::SetTray{menu_named("first")}});
  shell_handle_ui_event(shell, UiEvent{UiEvent::SetStatus{status_of("a")}});
  shell_handle_ui_event(shell, UiEvent{UiEvent::SetTray{menu_named("newest")}});
  shell_handle_ui_event(shell, UiEvent{UiEvent::SetStatus{status_of("b")}});
  EXPECT_TRUE(ports.calls.empty());
  shell_first_turn(shell);
  shell_first_turn(shell);  // the first turn comes once
  EXPECT_EQ(ports.calls, (Calls{"make_tray newest", "register_notification_identity", "make_window",
                                "apply_page_status b"}));
}

// With no SetTray before the first turn the tray is made from the start-up menu; once it exists, a
// new menu is passed to update_tray instead of making a new tray.
TEST_F(EventLoop, WithoutAMenuYetTheTrayShowsTheStartUpMenu) {
  shell_first_turn(shell);
  EXPECT_EQ(ports.calls.front(), "make_tray Velmora");
  ports.calls.clear();
  shell_handle_ui_event(shell, UiEvent{UiEvent::SetTray{menu_named("next")}});
  EXPECT_EQ(ports.calls, (Calls{"update_tray next"}));
}

// With a window in place, each event maps to exactly one port call, in the order the events came.
TEST_F(EventLoop, EveryEventReachesAnExistingWindow) {
  shell_first_turn(shell);
  ports.calls.clear();
  shell_handle_ui_event(shell, UiEvent{UiEvent::SetStatus{status_of("c")}});
  shell_handle_ui_event(shell, UiEvent{UiEvent::Raise{}});
  shell_handle_ui_event(shell, UiEvent{UiEvent::PageReply{7, true, "ticket"}});
  shell_handle_ui_event(shell, UiEvent{UiEvent::OpenOutside{"https://example.org/"}});
  shell_handle_ui_event(shell, UiEvent{UiEvent::ReloadPage{}});
  shell_handle_ui_event(shell, UiEvent{UiEvent::OpenJoinPage{}});
  shell_handle_ui_event(shell, UiEvent{UiEvent::JoinError{"No such team."}});
  EXPECT_EQ(ports.calls, (Calls{"apply_page_status c", "show_window", "send_page_reply 7 true ticket",
                                "open_outside_and_go_home https://example.org/", "reload_page",
                                "open_join_page", "tell_join_error No such team."}));
}

// A failing tray logs one error with the reason chain and asks the app to quit, yet the
// notification identity and the window are still made.
TEST_F(EventLoop, ATrayThatCannotBeMadeQuitsTheAppButTheWindowStillComes) {
  ports.tray_fails = true;
  shell_first_turn(shell);
  EXPECT_EQ(ports.calls,
            (Calls{"make_tray Velmora", "ask_app_to_quit", "register_notification_identity", "make_window"}));
  EXPECT_EQ(
      log.at(LogLevel::Error),
      (Calls{"the tray icon could not be made: the indicator could not be made: no notification area"}));
  ports.calls.clear();
  shell_handle_ui_event(shell, UiEvent{UiEvent::SetTray{menu_named("later")}});
  EXPECT_TRUE(ports.calls.empty());  // kept, never applied: a missing tray is not made again
  EXPECT_EQ(shell.pending_menu->tooltip, "later");
}

// When the window cannot be made, a notification tells the user, and the error is logged with its
// reason chain.
TEST_F(EventLoop, WithoutAWindowTheBrowserAndNotificationsStandIn) {
  ports.window_fails = true;
  shell_first_turn(shell);
  EXPECT_EQ(ports.calls.back(),
            "notify Velmora opens in the browser | Its window could not open on this computer (the window "
            "could not "
            "be made). Everything else works.");
  EXPECT_EQ(log.at(LogLevel::Error),
            (Calls{"the Velmora window could not be made: the window could not be made: no web view"}));
  ports.calls.clear();
  // Without a window, Raise opens the start-up address in the browser and a join error becomes a
  // notification.
  shell_handle_ui_event(shell, UiEvent{UiEvent::Raise{}});
  shell_handle_ui_event(shell, UiEvent{UiEvent::JoinError{"No such team."}});
  // Each of these events needs the window, so none of them makes any port call.
  for (UiEvent dropped : {UiEvent{UiEvent::PageReply{1, false, "no"}},
                          UiEvent{UiEvent::OpenOutside{"https://x/"}}, UiEvent{UiEvent::ReloadPage{}},
                          UiEvent{UiEvent::OpenJoinPage{}}, UiEvent{UiEvent::SetStatus{status_of("d")}}}) {
    shell_handle_ui_event(shell, std::move(dropped));
  }
  EXPECT_EQ(ports.calls, (Calls{"open_in_browser https://team.velmora.example/",
                                "notify That is not a Velmora to add | No such team."}));
}

// Exit drops the tray, then the window, and only then waits for the app; afterwards the shell
// holds neither a tray nor a window.
TEST_F(EventLoop, ExitRemovesTheTrayAndTheWindowThenWaitsForTheApp) {
  shell_first_turn(shell);
  ports.calls.clear();
  shell_handle_ui_event(shell, UiEvent{UiEvent::Exit{}});
  EXPECT_EQ(ports.calls, (Calls{"drop_tray", "drop_window", "join_app_and_exit"}));
  EXPECT_FALSE(shell.tray);
  EXPECT_FALSE(shell.window);
}

}  // namespace
}  // namespace tarnix
