/*
 * Starts GTK and implements the shell's ports on top of its GTK parts: the tray icon, a MainWindow
 * over a native GTK window, notifications and opening links in the browser. Each tray and window
 * call first checks that its object exists, so a call made between a drop and the next make does
 * nothing. The window's callbacks capture this and go through window_, so they act only while both
 * are alive.
 */
#include "shell/gtk/shell_gtk.hpp"

#include <gtk/gtk.h>

#include <chrono>

#include "base/log.hpp"
#include "base/own_environment.hpp"
#include "shell/gtk/tray_gtk.hpp"
#include "shell/gtk/window_gtk.hpp"
#include "shell/notifications.hpp"
#include "shell/page_handlers.hpp"

namespace tarnix {

bool start_gtk() {
  // Without a render node under /dev/dri, OpenGL is turned off for GTK and WebKit, and these
  // variables are set before gtk_init_check opens the display.
  if (!gpu_render_node_available("/dev/dri")) {
    // GTK: no OpenGL probe when the display opens.
    set_own_environment("GDK_GL", "disable");
    // WebKit: the window is given its pages' pictures in shared memory, and the web processes are told of
    // no render device ("/dev/null"), so the window's own process never sets up OpenGL to look for one.
    set_own_environment("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
    set_own_environment("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null");
  }
  // gtk_init_check returns false instead of exiting when no display can be opened, so the caller
  // can decide what happens next.
  return gtk_init_check(nullptr, nullptr);
}

GtkShellPorts::GtkShellPorts(GtkShellSetup setup) : setup_(std::move(setup)) {}

// A failure leaves tray_ as it was, and a success replaces any tray already held.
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

// register_notification_identity keeps only the first callback and holds it for the life of the
// process, so this one captures a copy of the ui_events sink and not this.
void GtkShellPorts::register_notification_identity() {
  // A click on a notification brings the window up (or the web app, without one).
  tarnix::register_notification_identity([sink = setup_.ui_events] { sink(UiEvent{UiEvent::Raise{}}); },
                                         setup_.data_folder);
}

Status GtkShellPorts::make_window() {
  // One status object is shared by the pages' services and by MainWindow, so both read the same
  // page status.
  auto status = std::make_shared<SharedPageStatus>();
  GtkWindowSetup window_setup{
      .data_folder = setup_.data_folder ? std::optional(*setup_.data_folder / "webview") : std::nullopt,
      .services =
          PageServices{
              .status = status,
              .app_events = setup_.app_events,
              .open_outside = &tarnix::open_outside,
              .notify = &spawn_notification,
              .now = [] { return std::chrono::steady_clock::now(); },
          },
      .download_folders = desktop_download_folders,
      .on_close_request =
          [this] {
            // window_ is only set once make_gtk_window has returned, so a callback that comes
            // during the making finds it empty. Closing only hides the window, keeping its pages
            // for show_window.
            if (window_) window_->hide();
          },
      .on_resize =
          [this] {
            if (window_) window_->layout();
          },
      .on_main_page_committed =
          [this](const std::string& address) {
            if (window_) window_->main_page_committed(address);
          },
  };
  Result<std::unique_ptr<WindowNative>> native = make_gtk_window(std::move(window_setup));
  if (!native) return native.error();
  // Any earlier window is replaced only after the new native window has been made, so a failure
  // keeps it.
  window_ = std::make_unique<MainWindow>(std::move(native.value()), status, &tarnix::open_outside);
  return Ok{};
}

void GtkShellPorts::drop_window() {
  window_.reset();
}

void GtkShellPorts::apply_page_status(const PageStatus& status) {
  if (window_) window_->apply_page_status(status);
}

void GtkShellPorts::show_window() {
  if (window_) window_->show();
}

void GtkShellPorts::send_page_reply(std::uint64_t id, bool ok, const std::string& text) {
  if (!window_) return;
  window_->send_page_reply(id, ok ? PageResult{PageResult::Ok{text}} : PageResult{PageResult::Error{text}});
}

void GtkShellPorts::open_outside_and_go_home(const std::string& link) {
  if (window_) window_->open_outside_and_go_home(link);
}

void GtkShellPorts::reload_page() {
  if (window_) window_->reload();
}

void GtkShellPorts::open_join_page() {
  if (window_) window_->open_join_page();
}

void GtkShellPorts::tell_join_error(const std::string& text) {
  if (window_) window_->tell_join_error(text);
}

void GtkShellPorts::notify(const std::string& title, const std::string& body) {
  spawn_notification(title, body);
}

void GtkShellPorts::open_in_browser(const std::string& address) {
  open_in_browser_later(address, LOG_TRAY);
}

// Quitting is requested as a Quit menu click through the app's event channel, and the send's
// result is ignored.
void GtkShellPorts::ask_app_to_quit() {
  (void)setup_.app_events.send(CoreEvent{CoreEvent::MenuClicked{MenuId{MenuId::Quit{}}}});
}

// join_app is moved out and cleared before it runs, so a later call never runs it twice.
// gtk_main_quit is called in either case.
void GtkShellPorts::join_app_and_exit() {
  if (setup_.join_app) {
    auto join = std::move(setup_.join_app);
    setup_.join_app = nullptr;
    join();
  }
  gtk_main_quit();
}

}  // namespace tarnix
