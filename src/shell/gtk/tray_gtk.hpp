#pragma once
// The tray's native side on Linux: an AppIndicator (StatusNotifierItem, or an XEmbed icon where the desktop
// has no indicator host) with GTK menus. Everything here runs on the GTK main thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/tray.hpp"

typedef struct _GtkWidget GtkWidget;

namespace tarnix {

// The key under which each menu entry keeps its id text (a NUL-terminated string owned by the widget).
inline constexpr const char* MENU_ENTRY_ID_KEY = "tarnix-menu-id";

// Receives the id text of every entry the user activates. One for the whole process: it is installed
// once, before the loop runs; an empty handler drops the clicks.
using MenuHandler = std::function<void(std::string_view id)>;
void set_menu_handler(MenuHandler handler);

// The native side. The icon's pictures are written as PNG files into `icon_folder`, which is made (and
// kept) owner-only; the indicator host reads them from there.
std::shared_ptr<TrayNative> make_gtk_tray_native(std::filesystem::path icon_folder);

// The widgets behind the native objects, for code that looks at them directly (tests).
GtkWidget* gtk_menu_widget(const NativeMenu& menu);
GtkWidget* gtk_entry_widget(const NativeEntry& entry);
// What the indicator tells the desktop's hosts, and the tooltip as last set.
struct GtkTrayView {
  bool active = false;
  std::string title;
  std::string icon_name;
  std::string icon_theme_path;
  GtkWidget* menu = nullptr;
  std::string tooltip;
};
GtkTrayView gtk_tray_view(const NativeTrayIcon& icon);

}  // namespace tarnix
