#pragma once
// What the main thread's event loop does with the tray, the window, notifications and the browser: the
// start-up order of its first turn and the handling of every UiEvent. The GTK side (or a test's fake)
// does the work behind `ShellPorts`; this file holds the rules: what is kept while the tray or the window
// does not exist yet, what replaces a missing window, and the order of the end.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/page_bridge.hpp"
#include "core/tray_menu.hpp"
#include "shell/tray.hpp"
#include "shell/ui_event.hpp"

namespace tarnix {

class ShellPorts {
 public:
  virtual ~ShellPorts() = default;

  // The notification-area icon with the menu, its picture and tooltip; an error leaves no icon.
  virtual Status make_tray(const TrayMenu& menu) = 0;
  virtual void update_tray(TrayMenu menu) = 0;
  // Removes the icon from the notification area.
  virtual void drop_tray() = 0;

  virtual void register_notification_identity() = 0;

  // The main window, made hidden; an error leaves no window.
  virtual Status make_window() = 0;
  virtual void drop_window() = 0;
  virtual void apply_page_status(const PageStatus& status) = 0;
  virtual void show_window() = 0;
  virtual void send_page_reply(std::uint64_t id, bool ok, const std::string& text) = 0;
  virtual void open_outside_and_go_home(const std::string& link) = 0;
  virtual void reload_page() = 0;
  virtual void open_join_page() = 0;
  virtual void tell_join_error(const std::string& text) = 0;

  virtual void notify(const std::string& title, const std::string& body) = 0;
  // Opens the address in the default browser on a short-lived thread; nobody waits for it.
  virtual void open_in_browser(const std::string& address) = 0;
  // Posts the tray's "Quit" to the app (dropped when the app is gone).
  virtual void ask_app_to_quit() = 0;
  // Waits for the app thread, then ends the loop with exit code 0.
  virtual void join_app_and_exit() = 0;
};

struct ShellState {
  ShellState(ShellPorts& ports, std::string fallback_web_address, TrayMenu startup_menu)
      : ports(ports),
        fallback_web_address(std::move(fallback_web_address)),
        startup_menu(std::move(startup_menu)) {}

  ShellPorts& ports;
  // Opened in the browser when the window is asked for but does not exist: chosen once at start.
  std::string fallback_web_address;
  // Shown until the app sends its first menu.
  TrayMenu startup_menu;
  std::optional<TrayMenu> pending_menu;
  std::optional<PageStatus> pending_status;
  bool tray = false;
  bool window = false;
  bool first_turn_done = false;
};

// The loop's first turn: the tray icon, the notification identity, then the window. Runs once.
void shell_first_turn(ShellState& shell);

// One UiEvent, on the main thread, in the order posted.
void shell_handle_ui_event(ShellState& shell, UiEvent&& event);

}  // namespace tarnix
