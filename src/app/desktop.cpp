#include "app/desktop.hpp"

#include <gtk/gtk.h>

#include "app/app.hpp"
#include "app/folders.hpp"
#include "app/single_instance.hpp"
#include "base/log.hpp"
#include "core/addresses.hpp"
#include "shell/event_loop.hpp"
#include "shell/gtk/shell_gtk.hpp"
#include "shell/gtk/tray_gtk.hpp"
#include "shell/gtk/ui_loop.hpp"
#include "shell/tray.hpp"

namespace tarnix {

namespace {

// The web address of the account current at start-up, else the public web site. Chosen once: a later
// switch of account does not change it.
std::string fallback_web_address(const AppOptions& options) {
  if (const Account* account = options.current_account()) {
    return web_url_for_server(account->server, std::string_view(account->web));
  }
  return std::string(PUBLIC_WEB_SITE);
}

}  // namespace

Status run_ui(AppOptions options, std::shared_ptr<DesktopPlatform> platform) {
  if (Status ready = prepare_private_temporary_folder(); !ready) return ready;
  // One copy per user: a second start shows the first one's window and ends.
  InstanceOutcome instance = claim_single_instance();
  if (std::holds_alternative<InstanceOutcome::AlreadyRunning>(instance.kind)) {
    log_info(LOG_TRAY, "Velmora already runs: it was asked to show its window");
    return Ok{};
  }

  // GTK refuses every thread but the one it was started on: this is the process's main thread.
  if (!start_gtk()) return Error("the desktop cannot be reached (no display): run with --headless");

  std::optional<std::filesystem::path> data_folder;
  if (options.folders) data_folder = options.folders->data;
  const std::string fallback = fallback_web_address(options);

  // The loop's state comes to be below; events posted before it are kept in the loop's queue, which
  // is only read once the loop runs.
  ShellState* shell_state = nullptr;
  std::shared_ptr<UiLoopProxy> proxy = UiLoopProxy::make(nullptr, [&shell_state](UiEvent&& event) {
    if (shell_state) shell_handle_ui_event(*shell_state, std::move(event));
  });
  EventSink sink = post_ui_event_sink(proxy);

  Result<AppHandle> spawned = spawn_app_thread(std::move(options), std::move(platform), sink);
  if (!spawned) return spawned.error();
  AppHandle app = std::move(spawned.value());
  spawn_instance_waiter(std::move(instance), app.events, app.events);

  MenuEventContext menu_context{sink, app.events};
  set_menu_handler([&menu_context](std::string_view id) { on_menu_event(menu_context, id); });

  Status app_ended = Ok{};
  GtkShellPorts ports(GtkShellSetup{
      .icon_folder = private_temporary_folder() / "tray",
      .data_folder = data_folder,
      .ui_events = sink,
      .app_events = app.events,
      .join_app =
          [&app, &proxy, &app_ended] {
            // Nothing the app posts from now on is shown.
            proxy->close();
            app_ended = join_app_thread(app);
          },
  });
  ShellState shell(ports, fallback, startup_tray_menu());
  shell_state = &shell;

  // The first turn comes before any event of the app: the tray, the notifications, the window.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        shell_first_turn(*static_cast<ShellState*>(data));
        return G_SOURCE_REMOVE;
      },
      &shell, nullptr);
  gtk_main();
  set_menu_handler(nullptr);
  // An app thread that failed ends the process with exit code 1 (main reports it).
  return app_ended;
}

}  // namespace tarnix
