#pragma once
// The shell's work on this desktop: the tray through AppIndicator, the window with its web views,
// notifications, the browser. Runs on the thread of the GTK main loop.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/channel.hpp"
#include "core/state.hpp"
#include "shell/event_loop.hpp"
#include "shell/tray.hpp"
#include "shell/window.hpp"

namespace tarnix {

// Starts GTK on the calling thread, the process's main thread, before the program starts any thread of
// its own; false without a display. Without a graphics processor nothing of the program's own process sets
// up OpenGL: GTK does not probe it as it opens the display, and the window's WebKit side takes its pages'
// pictures in shared memory (the web views draw on the CPU there, see window_gtk). Otherwise a software
// renderer of some 50 MB sits in a program that may stay in the tray for hours. These are settings of the
// program's own environment (base/own_environment.hpp), which the programs it starts do not inherit; the
// user's own choices stay.
bool start_gtk();

struct GtkShellSetup {
  // The owner-only folder the tray's pictures are written into.
  std::filesystem::path icon_folder;
  // The program's data folder, for the notifications' icon and the web views' data (absent when the
  // program has no folders: the web views then keep nothing on disk).
  std::optional<std::filesystem::path> data_folder;
  // Posts to the event loop (a notification's click raises the window).
  EventSink ui_events;
  Sender<CoreEvent> app_events;
  // Waits for the app thread; called once, at the end.
  std::function<void()> join_app;
};

class GtkShellPorts final : public ShellPorts {
 public:
  explicit GtkShellPorts(GtkShellSetup setup);

  Status make_tray(const TrayMenu& menu) override;
  void update_tray(TrayMenu menu) override;
  void drop_tray() override;
  void register_notification_identity() override;
  Status make_window() override;
  void drop_window() override;
  void apply_page_status(const PageStatus& status) override;
  void show_window() override;
  void send_page_reply(std::uint64_t id, bool ok, const std::string& text) override;
  void open_outside_and_go_home(const std::string& link) override;
  void reload_page() override;
  void open_join_page() override;
  void tell_join_error(const std::string& text) override;
  void notify(const std::string& title, const std::string& body) override;
  void open_in_browser(const std::string& address) override;
  void ask_app_to_quit() override;
  void join_app_and_exit() override;

 private:
  GtkShellSetup setup_;
  std::optional<TrayIconState> tray_;
  std::unique_ptr<MainWindow> window_;
};

}  // namespace tarnix
