#pragma once
// Short ways to write menu models in the tray's tests.
#include <string>

#include "core/menu_id.hpp"
#include "core/tray_menu.hpp"

namespace tarnix::testing {

inline MenuItem text(std::string label) {
  return MenuItem{MenuItem::Text{std::move(label)}};
}
inline MenuItem check(bool checked, const std::string& id, std::string label, bool enabled = true) {
  return MenuItem{MenuItem::Check{checked, enabled, *menu_id_from_text(id), std::move(label)}};
}
inline MenuItem command(bool enabled, const std::string& id, std::string label) {
  return MenuItem{MenuItem::Command{enabled, *menu_id_from_text(id), std::move(label)}};
}

}  // namespace tarnix::testing
