#pragma once
// The notification-area icon and its menu. The core describes the whole menu as a `TrayMenu`; this turns
// it into native menus, applies each new `TrayMenu` to the icon with as little change as possible (a menu
// the user holds open stays in place when only its status lines change), and turns a click back into a
// `CoreEvent` for the app. Everything here runs on the main thread.
//
// The native side (the desktop's menus and tray icon) sits behind `TrayNative`; every one of its
// operations may fail with an `Error`.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/error.hpp"
#include "core/icon.hpp"
#include "core/state.hpp"
#include "core/tray_menu.hpp"
#include "shell/ui_event.hpp"

namespace tarnix {

inline constexpr std::string_view LOG_TRAY = "tarnix_desktop::tray";

// The id of the window's reload command; no item of the menu model carries it.
inline constexpr std::string_view WINDOW_RELOAD_ID = "window-reload";

// The tooltip holds at most this many UTF-16 code units of text (the Windows field is 128 with its NUL).
inline constexpr std::size_t TOOLTIP_MAX_UTF16 = 127;

// One entry of a native menu. Shared: the menu that holds it and the tray's list of status lines both
// keep it.
class NativeEntry {
 public:
  virtual ~NativeEntry() = default;
  virtual std::string text() const = 0;
  virtual Status set_text(std::string_view text) = 0;
};

// A native menu (the tray's own, or the children of a submenu entry).
class NativeMenu {
 public:
  virtual ~NativeMenu() = default;
  virtual Status append(std::shared_ptr<NativeEntry> entry) = 0;
};

// The notification-area icon. It owns the menu it was last given; dropping it removes the icon.
class NativeTrayIcon {
 public:
  virtual ~NativeTrayIcon() = default;
  virtual Status set_menu(std::shared_ptr<NativeMenu> menu) = 0;
  virtual Status set_picture(const IconPicture& picture) = 0;
  virtual Status set_tooltip(std::string_view text) = 0;
};

// Makes menus, entries and the icon. An absent id asks the native side for one of its own: such an entry
// is never a command.
class TrayNative {
 public:
  virtual ~TrayNative() = default;
  virtual Result<std::shared_ptr<NativeMenu>> make_menu() = 0;
  virtual Result<std::shared_ptr<NativeEntry>> make_plain_entry(std::string_view label, bool enabled,
                                                                std::optional<std::string_view> id) = 0;
  virtual Result<std::shared_ptr<NativeEntry>> make_check_entry(std::string_view label, bool enabled,
                                                                bool checked, std::string_view id) = 0;
  virtual Result<std::shared_ptr<NativeEntry>> make_submenu_entry(std::string_view label, bool enabled,
                                                                  std::shared_ptr<NativeMenu> children) = 0;
  virtual Result<std::shared_ptr<NativeEntry>> make_separator() = 0;
  virtual Result<std::unique_ptr<NativeTrayIcon>> make_tray_icon(std::shared_ptr<NativeMenu> menu,
                                                                 const IconPicture& picture,
                                                                 std::string_view tooltip) = 0;
};

using TextEntries = std::vector<std::shared_ptr<NativeEntry>>;

// A built native menu and the entries of its top-level text lines, in menu order.
struct NativeMenuBuild {
  std::shared_ptr<NativeMenu> menu;
  TextEntries text_entries;
};

// The icon once it exists: the native icon (owning the current menu), the `TrayMenu` last applied and the
// entries of the current menu's top-level text lines.
struct TrayIconState {
  std::shared_ptr<TrayNative> native;
  std::unique_ptr<NativeTrayIcon> icon;
  TrayMenu applied;
  TextEntries text_entries;
};

// The menu shown until the app sends its first one.
TrayMenu startup_tray_menu();

// The tooltip as the icon shows it: valid UTF-8 (a broken sequence becomes U+FFFD), cut at a character
// boundary to at most `TOOLTIP_MAX_UTF16` UTF-16 units.
std::string tooltip_text(std::string_view text);

Result<NativeMenuBuild> make_native_menu(TrayNative& native, const std::vector<MenuItem>& items);
// `text_entries` is given at the top level only: a Text entry made there is added to it.
Result<std::shared_ptr<NativeEntry>> make_native_menu_item(TrayNative& native, const MenuItem& item,
                                                           TextEntries* text_entries);

// Makes the icon with the menu, the picture of its icon state and its tooltip; the menu becomes the
// applied one. The caller reports a failure.
Result<TrayIconState> make_tray_icon(std::shared_ptr<TrayNative> native, TrayMenu menu);

// Applies a new menu to the existing icon.
void update_tray(TrayIconState& tray, TrayMenu menu);

// What a menu click needs: the event loop's sink and a sender of the app-event queue.
struct MenuEventContext {
  EventSink ui_events;
  Sender<CoreEvent> app_events;
};

// A click on the entry with this id. Only posts; never blocks.
void on_menu_event(MenuEventContext& context, std::string_view id);

}  // namespace tarnix
