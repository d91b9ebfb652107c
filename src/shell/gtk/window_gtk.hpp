#pragma once
// The window's native side on Linux: a GTK window holding two WebKitGTK web views (the main one and the
// accounts column), one web context for both, the local pages served from memory, the page bridge's
// forwarder, and the handlers of navigation, new windows, permissions and downloads. Runs on the GTK
// main thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "shell/page_handlers.hpp"
#include "shell/window.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace tarnix {

struct GtkWindowSetup {
  // Where the web views keep their data (cookies, storage, cache); absent: nothing is kept on disk.
  std::optional<std::filesystem::path> data_folder;
  // The handlers' view of the program (the status the window keeps up to date among them).
  PageServices services;
  std::function<DownloadFolders()> download_folders;
  // The user asked to close the window.
  std::function<void()> on_close_request;
  // The window's inner size changed.
  std::function<void()> on_resize;
  // The main web view shows a new page (`MainWindow::main_page_committed`).
  std::function<void(const std::string& address)> on_main_page_committed;
};

// Makes the window, hidden; its web views are made when the window's rules first ask for them.
Result<std::unique_ptr<WindowNative>> make_gtk_window(GtkWindowSetup setup);

// The widgets behind a window made here, for code that looks at them directly (tests).
struct GtkWindowWidgets {
  GtkWidget* window = nullptr;
  WebKitWebView* main_view = nullptr;
  WebKitWebView* rail_view = nullptr;
};
GtkWindowWidgets gtk_window_widgets(WindowNative& window);

// Whether the computer has a graphics processor the web views could draw with: a DRM render node in
// `dri_folder` that this user may open.
bool gpu_render_node_available(const std::filesystem::path& dri_folder);

// The downloads folder of this desktop's user, the home folder and the temporary folder.
DownloadFolders desktop_download_folders();

}  // namespace tarnix
