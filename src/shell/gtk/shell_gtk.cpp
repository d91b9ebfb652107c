#include "shell/gtk/shell_gtk.hpp"

#include <gtk/gtk.h>

#include <system_error>
#include <thread>

#include "base/log.hpp"
#include "platform/open_link.hpp"
#include "shell/gtk/tray_gtk.hpp"
#include "shell/notifications.hpp"

namespace tarnix {

GtkShellPorts::GtkShellPorts(GtkShellSetup setup) : setup_(std::move(setup)) {}

Status GtkShellPorts::make_tray(const TrayMenu& menu) {
  Result<TrayIconState> made = make_tray_icon(make_gtk_tray_native(setup_.icon_folder), menu);
  if (!made) return made.error();
  tray_ = std::move(made.value());
  return Ok{};
}

void GtkShellPorts::update_tray(TrayMenu menu) {
  if (tray_) tarnix::update_tray(*tray_, std::move(menu));
}

void GtkShellPorts::drop_tray() {
  tray_.reset();
}

void GtkShellPorts::register_notification_identity() {
  // A click on a notification brings the window up (or the web app, without one).
  tarnix::register_notification_identity([sink = setup_.ui_events] { sink(UiEvent{UiEvent::Raise{}}); },
                                         setup_.data_folder);
}

Status GtkShellPorts::make_window() {
  return Error("the window is not part of this build yet");
}

void GtkShellPorts::notify(const std::string& title, const std::string& body) {
  spawn_notification(title, body);
}

void GtkShellPorts::open_in_browser(const std::string& address) {
  // Nobody waits for the opener: it may take as long as the browser does.
  try {
    std::thread([address] {
      if (Status opened = open_in_default_browser(address); !opened) {
        log_warn(LOG_TRAY, "could not open {}: {}", address, opened.error());
      }
    }).detach();
  } catch (const std::system_error& error) {
    log_warn(LOG_TRAY, "could not open {}: {}", address, error.what());
  }
}

void GtkShellPorts::ask_app_to_quit() {
  (void)setup_.app_events.send(CoreEvent{CoreEvent::MenuClicked{MenuId{MenuId::Quit{}}}});
}

void GtkShellPorts::join_app_and_exit() {
  if (setup_.join_app) {
    auto join = std::move(setup_.join_app);
    setup_.join_app = nullptr;
    join();
  }
  gtk_main_quit();
}

}  // namespace tarnix
