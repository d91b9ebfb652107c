/*
 * Builds native tray menus from a TrayMenu through TrayNative and keeps one tray icon in step with
 * later menus. make_tray_icon builds the menu, then the icon holding it, and records the menu as
 * applied together with the entries of its top-level text lines. update_tray changes as little as
 * it can against that record, and on_menu_event maps a clicked id back to an event.
 */
#include "shell/tray.hpp"

#include <utility>

#include "base/log.hpp"
#include "core/menu_id.hpp"
#include "core/overload.hpp"
#include "core/unicode_space.hpp"

namespace tarnix {
namespace {

using Item = MenuItem;

// Equal only with the same length and menu_item_eq true at every index, so a reordered list counts
// as changed.
bool same_items(const std::vector<MenuItem>& a, const std::vector<MenuItem>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!menu_item_eq(a[i], b[i])) return false;
  }
  return true;
}

// A text entry whose label differs from the new one gets the new label; the menu itself stays.
void update_text_entries(const TextEntries& entries, const TrayMenu& menu) {
  const std::vector<std::string_view> labels = menu_text_lines(menu);
  // Entries and labels pair by index; the loop stops at the shorter list, leaving any surplus on
  // either side untouched.
  for (std::size_t i = 0; i < entries.size() && i < labels.size(); ++i) {
    if (entries[i]->text() == labels[i]) continue;
    if (Status set = entries[i]->set_text(labels[i]); !set) {
      log_warn(LOG_TRAY, "a menu line could not change: {}", set.error());
    }
  }
}

}  // namespace

// Index 0 is the only Text item, so it is the one entry update_text_entries can relabel for this
// menu.
TrayMenu startup_tray_menu() {
  TrayMenu menu;
  menu.tooltip = "Velmora";
  menu.icon_state = 0;
  menu.items.resize(3);
  menu.items[0].kind.emplace<Item::Text>().label = "Starting\u2026";
  menu.items[1].kind.emplace<Item::Separator>();
  auto& quit = menu.items[2].kind.emplace<Item::Command>();
  quit.enabled = true;
  quit.id.kind.emplace<MenuId::Quit>();
  quit.label = "Quit";
  return menu;
}

std::string tooltip_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() < 512 ? text.size() : 512);
  std::size_t units = 0;
  while (!text.empty()) {
    // A length of 0 marks bytes decode_utf8_char could not read; one byte is then taken, so the
    // loop advances and that byte counts as one unit, the UTF-16 size of U+FFFD.
    std::size_t length = decode_utf8_char(text).length;
    const bool broken = length == 0;
    if (broken) length = 1;
    // Four UTF-8 bytes are a character past the BMP, which UTF-16 writes as a surrogate pair.
    const std::size_t needs = length == 4 ? 2 : 1;
    // Example: with 126 units used, a four-byte character needs 2, making 128, which is past 127,
    // so the loop stops and the text ends at 126 units.
    if (units + needs > TOOLTIP_MAX_UTF16) break;
    units += needs;
    if (broken) {
      out += "\uFFFD";
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

Result<std::shared_ptr<NativeEntry>> make_native_menu_item(TrayNative& native, const MenuItem& item,
                                                           TextEntries* text_entries) {
  return std::visit(Overload{
                        [&](const Item::Text& text) -> Result<std::shared_ptr<NativeEntry>> {
                          Result<std::shared_ptr<NativeEntry>> entry =
                              native.make_plain_entry(text.label, false, std::nullopt);
                          // Only an entry that was made is recorded, and only when a list was
                          // given.
                          if (entry && text_entries != nullptr) text_entries->push_back(entry.value());
                          return entry;
                        },
                        [&](const Item::Command& command) -> Result<std::shared_ptr<NativeEntry>> {
                          return native.make_plain_entry(command.label, command.enabled,
                                                         menu_id_to_text(command.id));
                        },
                        [&](const Item::Check& check) -> Result<std::shared_ptr<NativeEntry>> {
                          return native.make_check_entry(check.label, check.enabled, check.checked,
                                                         menu_id_to_text(check.id));
                        },
                        [&](const Item::Submenu& submenu) -> Result<std::shared_ptr<NativeEntry>> {
                          // Children are built first because the submenu entry is made holding the
                          // finished menu; a failing child fails the whole item.
                          Result<NativeMenuBuild> children = make_native_menu(native, submenu.items);
                          if (!children) return std::move(children).take_error();
                          return native.make_submenu_entry(submenu.label, submenu.enabled,
                                                           std::move(children.value().menu));
                        },
                        [&](const Item::Separator&) -> Result<std::shared_ptr<NativeEntry>> {
                          return native.make_separator();
                        },
                    },
                    item.kind);
}

// A submenu's children are built by their own call, whose text entries are dropped: only the top level's
// are kept for updates.
Result<NativeMenuBuild> make_native_menu(TrayNative& native, const std::vector<MenuItem>& items) {
  Result<std::shared_ptr<NativeMenu>> menu = native.make_menu();
  if (!menu) return std::move(menu).take_error();
  NativeMenuBuild build{std::move(menu.value()), {}};
  for (const MenuItem& item : items) {
    Result<std::shared_ptr<NativeEntry>> entry = make_native_menu_item(native, item, &build.text_entries);
    if (!entry) return std::move(entry).take_error();
    if (Status appended = build.menu->append(std::move(entry.value())); !appended) {
      return std::move(appended).take_error();
    }
  }
  return build;
}

Result<TrayIconState> make_tray_icon(std::shared_ptr<TrayNative> native, TrayMenu menu) {
  Result<NativeMenuBuild> build = make_native_menu(*native, menu.items);
  if (!build) return std::move(build).take_error();
  const IconPicture picture = draw_status_icon(menu.icon_state);
  Result<std::unique_ptr<NativeTrayIcon>> icon =
      native->make_tray_icon(build.value().menu, picture, tooltip_text(menu.tooltip));
  if (!icon) return std::move(icon).take_error();
  TrayIconState tray;
  tray.native = std::move(native);
  tray.icon = std::move(icon.value());
  // The menu is kept as given, untruncated tooltip included, so later comparisons in update_tray
  // use the full text.
  tray.applied = std::move(menu);
  tray.text_entries = std::move(build.value().text_entries);
  return tray;
}

void update_tray(TrayIconState& tray, TrayMenu menu) {
  const bool icon_changed = menu.icon_state != tray.applied.icon_state;
  const bool tooltip_changed = menu.tooltip != tray.applied.tooltip;
  if (!icon_changed && !tooltip_changed && same_items(menu.items, tray.applied.items)) return;

  // With menu_model_eq true the native menu stays and only top-level text labels are rewritten;
  // otherwise a whole new menu replaces it.
  if (menu_model_eq(menu, tray.applied)) {
    update_text_entries(tray.text_entries, menu);
  } else {
    Result<NativeMenuBuild> build = make_native_menu(*tray.native, menu.items);
    // A failed build becomes the same Status as a failed set_menu, so both take the one logging
    // path.
    Status set = build ? tray.icon->set_menu(build.value().menu) : Status(build.error());
    if (!set) {
      // The icon keeps its menu, picture and tooltip, and the next menu is compared with the old one.
      log_warn(LOG_TRAY, "the menu could not be made: {}", set.error());
      return;
    }
    // Text entries are swapped only after set_menu succeeds, so they belong to the menu the icon
    // now shows.
    tray.text_entries = std::move(build.value().text_entries);
  }

  // Picture and tooltip failures are only logged and applied is still replaced, so the same change
  // is not retried by the next update.
  if (icon_changed) {
    if (Status set = tray.icon->set_picture(draw_status_icon(menu.icon_state)); !set) {
      log_warn(LOG_TRAY, "the tray icon could not change: {}", set.error());
    }
  }
  if (tooltip_changed) {
    if (Status set = tray.icon->set_tooltip(tooltip_text(menu.tooltip)); !set) {
      log_debug(LOG_TRAY, "the tooltip could not change: {}", set.error());
    }
  }
  tray.applied = std::move(menu);
}

void on_menu_event(MenuEventContext& context, std::string_view id) {
  if (id == WINDOW_RELOAD_ID) {
    if (context.ui_events) context.ui_events(UiEvent{UiEvent::ReloadPage{}});
    return;
  }
  std::optional<MenuId> menu_id = menu_id_from_text(id);
  if (!menu_id) {
    log_debug(LOG_TRAY, "a menu item without a command: {}", id);
    return;
  }
  // A closed queue means the app has ended: the click has nobody left to tell.
  context.app_events.send(CoreEvent{CoreEvent::MenuClicked{std::move(*menu_id)}});
}

}  // namespace tarnix
