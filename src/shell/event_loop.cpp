/*
 * Applies the shell's rules on the main thread. shell_first_turn makes the tray icon, registers
 * the notification identity and makes the window, once. shell_handle_ui_event routes each UiEvent
 * to ShellPorts. A menu or page status that arrives before the tray or window exists is kept in
 * ShellState, newest only, and applied when they appear. Without a window, Raise opens the
 * fallback address, join errors become notifications and page events are dropped; Exit drops the
 * tray and the window before joining the app thread.
 */
#include "shell/event_loop.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/overload.hpp"

namespace tarnix {

void shell_first_turn(ShellState& shell) {
  if (shell.first_turn_done) return;
  shell.first_turn_done = true;

  // A menu the app sent before this turn replaces the startup menu.
  TrayMenu menu = shell.pending_menu ? std::move(*shell.pending_menu) : shell.startup_menu;
  shell.pending_menu.reset();
  if (Status made = shell.ports.make_tray(menu); made) {
    shell.tray = true;
  } else {
    // Without its icon the program cannot be reached: it quits in the normal way.
    log_error(LOG_TRAY, "the tray icon could not be made: {}", made.error());
    // Only a quit is posted; this turn still goes on to register notifications and make the
    // window.
    shell.ports.ask_app_to_quit();
  }

  // Comes before make_window, so a notification about a failed window is sent after registration.
  shell.ports.register_notification_identity();

  if (Status made = shell.ports.make_window(); !made) {
    log_error(LOG_TRAY, "the Velmora window could not be made: {}", made.error());
    shell.ports.notify("Velmora opens in the browser",
                       fmt::format("Its window could not open on this computer ({}). Everything else works.",
                                   made.error().message()));
    // Without a window, any kept page status stays unapplied, since window never becomes true
    // after this.
    return;
  }
  shell.window = true;
  // A status sent before the window existed is applied once, right after the window is made.
  if (shell.pending_status) {
    shell.ports.apply_page_status(*shell.pending_status);
    shell.pending_status.reset();
  }
}

void shell_handle_ui_event(ShellState& shell, UiEvent&& event) {
  ShellPorts& ports = shell.ports;
  std::visit(Overload{
                 [&](UiEvent::SetTray& e) {
                   if (shell.tray) {
                     ports.update_tray(std::move(e.menu));
                   } else {
                     // Only the newest menu is kept, and it is applied only if the tray is made in
                     // the first turn.
                     shell.pending_menu = std::move(e.menu);
                   }
                 },
                 [&](UiEvent::SetStatus& e) {
                   if (shell.window) {
                     ports.apply_page_status(e.status);
                   } else {
                     shell.pending_status = std::move(e.status);
                   }
                 },
                 [&](UiEvent::Raise&) {
                   if (shell.window) {
                     ports.show_window();
                   } else {
                     ports.open_in_browser(shell.fallback_web_address);
                   }
                 },
                 [&](UiEvent::PageReply& e) {
                   if (shell.window) ports.send_page_reply(e.id, e.ok, e.text);
                 },
                 [&](UiEvent::OpenOutside& e) {
                   if (shell.window) ports.open_outside_and_go_home(e.link);
                 },
                 [&](UiEvent::ReloadPage&) {
                   if (shell.window) ports.reload_page();
                 },
                 [&](UiEvent::OpenJoinPage&) {
                   if (shell.window) ports.open_join_page();
                 },
                 [&](UiEvent::JoinError& e) {
                   if (shell.window) {
                     ports.tell_join_error(e.text);
                   } else {
                     ports.notify("That is not a Velmora to add", e.text);
                   }
                 },
                 [&](UiEvent::Exit&) {
                   if (shell.tray) ports.drop_tray();
                   // Both flags are cleared so that no later event reaches a dropped tray or
                   // window.
                   shell.tray = false;
                   if (shell.window) ports.drop_window();
                   shell.window = false;
                   ports.join_app_and_exit();
                 },
             },
             event.kind);
}

}  // namespace tarnix
