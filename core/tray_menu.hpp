#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/menu_id.hpp"

namespace tarnix {

struct CoreState;

// One entry of the tray menu. The variant's index is the entry's kind byte (0 Separator … 4 Submenu).
struct MenuItem {
  struct Separator {};
  struct Text {
    std::string label;  // a line that cannot be chosen
  };
  struct Command {
    bool enabled = true;
    MenuId id;
    std::string label;
  };
  struct Check {
    bool checked = false;
    bool enabled = true;
    MenuId id;
    std::string label;
  };
  struct Submenu {
    bool enabled = true;
    std::string label;
    std::vector<MenuItem> items;
  };
  using Kind = std::variant<Separator, Text, Command, Check, Submenu>;
  Kind kind;
};

// The tray's tooltip, icon state (0 grey, 1 white, 2 amber badge, 3 red badge) and menu.
struct TrayMenu {
  std::string tooltip;
  std::vector<MenuItem> items;
  std::uint8_t icon_state = 0;
};

// The server decides how many projects there are: the menu lists at most this many of them (the first ones,
// and the chosen one wherever it stands), so that no list from a server makes a menu too large to build.
inline constexpr std::size_t TRAY_PROJECTS_MAX = 100;

// The menu for the state; now_ms (Unix ms of the event being handled) only times the listening line.
TrayMenu build_menu(const CoreState& state, std::uint64_t now_ms);

// Empty, or a separator and "Download Velmora {version}…" when an update is offered.
std::vector<MenuItem> update_menu_item(const CoreState& state);

// The "Account: {name}" submenu: one check per account, then "Add another account…".
MenuItem account_menu_items(const CoreState& state);

// Same structure: the shell then only has to patch the text lines. Tooltip and icon are not compared.
bool menu_model_eq(const TrayMenu& a, const TrayMenu& b);
// Structural equality: two Text items always match; submenus by label, enabled flag and children.
bool menu_items_eq(const std::vector<MenuItem>& a, const std::vector<MenuItem>& b);
// Exact equality.
bool menu_item_eq(const MenuItem& a, const MenuItem& b);

// The labels of the top-level Text items in menu order, as views into the menu.
std::vector<std::string_view> menu_text_lines(const TrayMenu& menu);

}  // namespace tarnix
