#include "shell/gtk/tray_gtk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>

#include "base/atomic_file.hpp"

namespace tarnix {
namespace {

// The indicator's id as the desktop's hosts see it.
constexpr const char* INDICATOR_ID = "tarnix-desktop";
// What screen readers say for the icon.
constexpr const char* ICON_DESCRIPTION = "Velmora";

MenuHandler& menu_handler() {
  static MenuHandler handler;
  return handler;
}

// GTK shows labels as UTF-8 and complains about anything else; a broken sequence becomes U+FFFD.
std::string valid_utf8(std::string_view text) {
  gchar* made = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(made);
  g_free(made);
  return out;
}

// The checked state the menu model gave a check entry.
constexpr const char* CHECKED_KEY = "tarnix-menu-checked";

void call_menu_handler(GtkMenuItem* item) {
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), MENU_ENTRY_ID_KEY));
  if (id == nullptr) return;
  MenuHandler handler = menu_handler();  // a copy: the handler may install another one
  if (handler) handler(id);
}

// Called by GTK on the main thread, through C frames: nothing may escape.
void on_activate(GtkMenuItem* item, gpointer) {
  try {
    call_menu_handler(item);
  } catch (...) {
  }
}

void set_checked_quietly(GtkCheckMenuItem* item, bool checked);

// GTK has already flipped the entry when this runs. The menu model decides its state: the flip is undone,
// so that a menu the app sends back unchanged (choosing the language already chosen) still shows the
// truth; a real change arrives as a new menu.
void on_check_activate(GtkMenuItem* item, gpointer) {
  try {
    const bool checked = g_object_get_data(G_OBJECT(item), CHECKED_KEY) != nullptr;
    set_checked_quietly(GTK_CHECK_MENU_ITEM(item), checked);
    call_menu_handler(item);
  } catch (...) {
  }
}

// Setting the state activates the entry; that is no click of the user's.
void set_checked_quietly(GtkCheckMenuItem* item, bool checked) {
  if (gtk_check_menu_item_get_active(item) == static_cast<gboolean>(checked)) return;
  g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(on_check_activate), nullptr);
  gtk_check_menu_item_set_active(item, checked);
  g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(on_check_activate), nullptr);
}

class GtkNativeEntry final : public NativeEntry {
 public:
  explicit GtkNativeEntry(GtkWidget* widget) : widget_(GTK_WIDGET(g_object_ref_sink(widget))) {}
  ~GtkNativeEntry() override { g_object_unref(widget_); }
  GtkNativeEntry(const GtkNativeEntry&) = delete;
  GtkNativeEntry& operator=(const GtkNativeEntry&) = delete;

  std::string text() const override {
    const gchar* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget_));
    return label != nullptr ? label : "";
  }
  Status set_text(std::string_view text) override {
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget_), valid_utf8(text).c_str());
    return Ok{};
  }
  GtkWidget* widget() const { return widget_; }

 private:
  GtkWidget* widget_;
};

class GtkNativeMenu final : public NativeMenu {
 public:
  GtkNativeMenu() : menu_(GTK_WIDGET(g_object_ref_sink(gtk_menu_new()))) {}
  ~GtkNativeMenu() override {
    // A menu lives in a popup window of its own until destroyed; a submenu is destroyed by its entry.
    if (gtk_menu_get_attach_widget(GTK_MENU(menu_)) == nullptr) gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  GtkNativeMenu(const GtkNativeMenu&) = delete;
  GtkNativeMenu& operator=(const GtkNativeMenu&) = delete;

  Status append(std::shared_ptr<NativeEntry> entry) override {
    auto* native = dynamic_cast<GtkNativeEntry*>(entry.get());
    if (native == nullptr) return Error("the entry is not a GTK menu entry");
    if (gtk_widget_get_parent(native->widget()) != nullptr) return Error("the entry is in a menu already");
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), native->widget());
    return Ok{};
  }
  GtkWidget* widget() const { return menu_; }

 private:
  GtkWidget* menu_;
};

// The folder of the icon files: ours alone. Missing folders are made owner-only; the last one must be a
// real folder (not a link) of this user, and is closed to others when it is not yet.
Status prepare_icon_folder(const std::filesystem::path& folder) {
  if (folder.empty() || !folder.is_absolute())
    return Error(fmt::format("{} is no absolute folder", folder.string()));
  std::filesystem::path partial;
  for (const auto& piece : folder) {
    partial /= piece;
    if (partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return Error(system_error_text(errno)).context(fmt::format("cannot create {}", partial.string()));
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error(system_error_text(errno)).context(fmt::format("cannot open {}", folder.string()));
  struct stat st {};
  Status result = Ok{};
  if (::fstat(fd, &st) != 0) {
    result = Error(system_error_text(errno)).context(fmt::format("cannot read {}", folder.string()));
  } else if (st.st_uid != ::getuid()) {
    result = Error(fmt::format("{} belongs to another user", folder.string()));
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) {
    result =
        Error(system_error_text(errno)).context(fmt::format("cannot close {} to others", folder.string()));
  }
  ::close(fd);
  return result;
}

// The icon's name for the picture: the same picture always gets the same name and another picture
// another name, so that hosts which keep icons by name show the new one.
std::string picture_name(const IconPicture& picture) {
  std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
  for (std::uint8_t byte : picture) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  }
  return fmt::format("tarnix-tray-{:016x}", hash);
}

// Writes the picture as "{name}.png" in the folder, replacing the file whole; gives the icon's name.
Result<std::string> write_picture(const std::filesystem::path& folder, const IconPicture& picture) {
  if (Status ready = prepare_icon_folder(folder); !ready) return std::move(ready).take_error();
  const std::vector<std::uint8_t> png = icon_png(picture);
  if (png.empty()) return Error("cannot encode the tray picture");
  const std::string name = picture_name(picture);
  const std::filesystem::path target = folder / (name + ".png");
  const std::string_view bytes(reinterpret_cast<const char*>(png.data()), png.size());
  if (Status written = write_file_atomically(target, bytes); !written) return std::move(written).take_error();
  return name;
}

std::string picture_path(const std::filesystem::path& folder, const std::string& name) {
  return (folder / (name + ".png")).string();
}

class GtkTrayIcon final : public NativeTrayIcon {
 public:
  GtkTrayIcon(AppIndicator* indicator, std::filesystem::path folder, std::shared_ptr<NativeMenu> menu)
      : indicator_(indicator), folder_(std::move(folder)), menu_(std::move(menu)) {}
  ~GtkTrayIcon() override {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    // The menu goes after the indicator that showed it.
    menu_.reset();
  }
  GtkTrayIcon(const GtkTrayIcon&) = delete;
  GtkTrayIcon& operator=(const GtkTrayIcon&) = delete;

  Status set_menu(std::shared_ptr<NativeMenu> menu) override {
    auto* native = dynamic_cast<GtkNativeMenu*>(menu.get());
    if (native == nullptr) return Error("the menu is not a GTK menu");
    app_indicator_set_menu(indicator_, GTK_MENU(native->widget()));
    menu_ = std::move(menu);
    return Ok{};
  }
  Status set_picture(const IconPicture& picture) override {
    Result<std::string> name = write_picture(folder_, picture);
    if (!name) return std::move(name).take_error();
    app_indicator_set_icon_full(indicator_, picture_path(folder_, name.value()).c_str(), ICON_DESCRIPTION);
    return Ok{};
  }
  Status set_tooltip(std::string_view text) override {
    // The indicator has no tooltip; hosts show its title as the icon's name instead.
    const std::string valid = valid_utf8(text);
    app_indicator_set_title(indicator_, valid.c_str());
    tooltip_ = valid;
    return Ok{};
  }

  AppIndicator* indicator() const { return indicator_; }
  const std::string& tooltip() const { return tooltip_; }

 private:
  AppIndicator* indicator_;
  std::filesystem::path folder_;
  std::shared_ptr<NativeMenu> menu_;
  std::string tooltip_;
};

class GtkTrayNative final : public TrayNative {
 public:
  explicit GtkTrayNative(std::filesystem::path icon_folder) : icon_folder_(std::move(icon_folder)) {}

  Result<std::shared_ptr<NativeMenu>> make_menu() override {
    return std::shared_ptr<NativeMenu>(std::make_shared<GtkNativeMenu>());
  }

  Result<std::shared_ptr<NativeEntry>> make_plain_entry(std::string_view label, bool enabled,
                                                        std::optional<std::string_view> id) override {
    GtkWidget* item = gtk_menu_item_new_with_label(valid_utf8(label).c_str());
    auto entry = std::make_shared<GtkNativeEntry>(item);
    keep_id(item, id);
    if (id) g_signal_connect(item, "activate", G_CALLBACK(on_activate), nullptr);
    gtk_widget_set_sensitive(item, enabled);
    gtk_widget_show(item);
    return std::shared_ptr<NativeEntry>(std::move(entry));
  }

  Result<std::shared_ptr<NativeEntry>> make_check_entry(std::string_view label, bool enabled, bool checked,
                                                        std::string_view id) override {
    GtkWidget* item = gtk_check_menu_item_new_with_label(valid_utf8(label).c_str());
    auto entry = std::make_shared<GtkNativeEntry>(item);
    keep_id(item, id);
    g_object_set_data(G_OBJECT(item), CHECKED_KEY, checked ? GINT_TO_POINTER(1) : nullptr);
    g_signal_connect(item, "activate", G_CALLBACK(on_check_activate), nullptr);
    set_checked_quietly(GTK_CHECK_MENU_ITEM(item), checked);
    gtk_widget_set_sensitive(item, enabled);
    gtk_widget_show(item);
    return std::shared_ptr<NativeEntry>(std::move(entry));
  }

  Result<std::shared_ptr<NativeEntry>> make_submenu_entry(std::string_view label, bool enabled,
                                                          std::shared_ptr<NativeMenu> children) override {
    auto* menu = dynamic_cast<GtkNativeMenu*>(children.get());
    if (menu == nullptr) return Error("the submenu is not a GTK menu");
    if (gtk_menu_get_attach_widget(GTK_MENU(menu->widget())) != nullptr) {
      return Error("the submenu belongs to another entry already");
    }
    GtkWidget* item = gtk_menu_item_new_with_label(valid_utf8(label).c_str());
    auto entry = std::make_shared<GtkNativeEntry>(item);
    keep_id(item, std::nullopt);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu->widget());
    gtk_widget_set_sensitive(item, enabled);
    gtk_widget_show(item);
    return std::shared_ptr<NativeEntry>(std::move(entry));
  }

  Result<std::shared_ptr<NativeEntry>> make_separator() override {
    GtkWidget* item = gtk_separator_menu_item_new();
    auto entry = std::make_shared<GtkNativeEntry>(item);
    keep_id(item, std::nullopt);
    gtk_widget_show(item);
    return std::shared_ptr<NativeEntry>(std::move(entry));
  }

  Result<std::unique_ptr<NativeTrayIcon>> make_tray_icon(std::shared_ptr<NativeMenu> menu,
                                                         const IconPicture& picture,
                                                         std::string_view tooltip) override {
    auto* native_menu = dynamic_cast<GtkNativeMenu*>(menu.get());
    if (native_menu == nullptr) return Error("the menu is not a GTK menu");
    Result<std::string> name = write_picture(icon_folder_, picture);
    if (!name) return std::move(name).take_error();
    // The picture is named by its whole path, not through an icon theme path: the indicator's fallback to
    // a plain status icon (desktops without an indicator host) reads past the end of the theme's search
    // path list when one is set, and crashes now and then.
    const std::string path = picture_path(icon_folder_, name.value());
    AppIndicator* indicator =
        app_indicator_new(INDICATOR_ID, path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator == nullptr) return Error("the desktop made no indicator");
    app_indicator_set_icon_full(indicator, path.c_str(), ICON_DESCRIPTION);
    app_indicator_set_menu(indicator, GTK_MENU(native_menu->widget()));
    auto icon = std::make_unique<GtkTrayIcon>(indicator, icon_folder_, std::move(menu));
    if (Status titled = icon->set_tooltip(tooltip); !titled) return std::move(titled).take_error();
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::unique_ptr<NativeTrayIcon>(std::move(icon));
  }

 private:
  // Entries without a command get an id of the menu layer's own, which is never one of the commands.
  void keep_id(GtkWidget* item, std::optional<std::string_view> id) {
    const std::string text = id ? std::string(*id) : std::to_string(++next_own_id_);
    g_object_set_data_full(G_OBJECT(item), MENU_ENTRY_ID_KEY, g_strdup(text.c_str()), g_free);
  }

  std::filesystem::path icon_folder_;
  std::uint64_t next_own_id_ = 0;
};

}  // namespace

void set_menu_handler(MenuHandler handler) {
  menu_handler() = std::move(handler);
}

std::shared_ptr<TrayNative> make_gtk_tray_native(std::filesystem::path icon_folder) {
  return std::make_shared<GtkTrayNative>(std::move(icon_folder));
}

GtkWidget* gtk_menu_widget(const NativeMenu& menu) {
  const auto* native = dynamic_cast<const GtkNativeMenu*>(&menu);
  return native != nullptr ? native->widget() : nullptr;
}

GtkWidget* gtk_entry_widget(const NativeEntry& entry) {
  const auto* native = dynamic_cast<const GtkNativeEntry*>(&entry);
  return native != nullptr ? native->widget() : nullptr;
}

GtkTrayView gtk_tray_view(const NativeTrayIcon& icon) {
  GtkTrayView view;
  const auto* native = dynamic_cast<const GtkTrayIcon*>(&icon);
  if (native == nullptr) return view;
  AppIndicator* indicator = native->indicator();
  const auto text = [](const gchar* value) { return std::string(value != nullptr ? value : ""); };
  view.active = app_indicator_get_status(indicator) == APP_INDICATOR_STATUS_ACTIVE;
  view.title = text(app_indicator_get_title(indicator));
  view.icon_name = text(app_indicator_get_icon(indicator));
  view.icon_theme_path = text(app_indicator_get_icon_theme_path(indicator));
  view.menu = GTK_WIDGET(app_indicator_get_menu(indicator));
  view.tooltip = native->tooltip();
  return view;
}

}  // namespace tarnix
