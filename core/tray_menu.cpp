/*
 * Builds the tray menu model from the core state and compares menu models. build_menu chooses one
 * of four layouts: no account, signed out and not pairing, pairing under way, or signed in.
 * status_of supplies the first text line, the tooltip and the icon state, and helper builders make
 * the project, language, microphone and account submenus. The equality functions let a caller skip
 * rebuilding an unchanged menu. They ignore the labels of text items and compare neither tooltip
 * nor icon.
 */
#include "core/tray_menu.hpp"

#include <cstdio>
#include <utility>

#include "core/call_apps.hpp"
#include "core/overload.hpp"
#include "core/state.hpp"

namespace tarnix {

namespace {

using Item = MenuItem;

Item separator() {
  return {Item::Separator{}};
}
Item text(std::string label) {
  return {Item::Text{std::move(label)}};
}
Item command(bool enabled, MenuId::Kind id, std::string label) {
  return {Item::Command{enabled, MenuId{std::move(id)}, std::move(label)}};
}
// Check items are always built enabled; only a Command can be disabled.
Item check(bool checked, MenuId::Kind id, std::string label) {
  return {Item::Check{checked, true, MenuId{std::move(id)}, std::move(label)}};
}

// M:SS below an hour, else H:MM:SS.
std::string elapsed_text(std::uint64_t ms) {
  const std::uint64_t seconds = (ms / 1000) % 60;
  char out[40];
  // For example, 125,000 ms gives "2:05", and 3,725,000 ms gives "1:02:05": 1 hour, then 62 % 60 =
  // 2 minutes, then 3725 % 60 = 5 seconds.
  if (ms < 3'600'000) {
    std::snprintf(out, sizeof out, "%llu:%02llu", static_cast<unsigned long long>(ms / 60'000),
                  static_cast<unsigned long long>(seconds));
  } else {
    std::snprintf(out, sizeof out, "%llu:%02llu:%02llu", static_cast<unsigned long long>(ms / 3'600'000),
                  static_cast<unsigned long long>((ms / 60'000) % 60),
                  static_cast<unsigned long long>(seconds));
  }
  return out;
}

struct Status {
  std::string line;
  std::uint8_t icon = 0;
};

// Icon states: 3 while listening, 0 while not signed in or not connected, 1 when ready with no
// call, and 2 when a call is detected. Listening is checked first, so it shows even while offline
// or signed out.
Status status_of(const CoreState& state, std::uint64_t now_ms) {
  if (state.listening) {
    const Listening& l = *state.listening;
    std::string label;
    // The label comes from the detected call's app if there is one, then from "system" meaning the
    // whole computer, and otherwise from the session's app id.
    if (l.call) {
      label = app_label(l.call->app);
    } else if (l.app == "system") {
      label = "this computer";
    } else {
      label = app_label(l.app);
    }
    std::string line = "Listening to " + label + ": " + elapsed_text(elapsed_ms(now_ms, l.started_at));
    // Only one note is appended, and the offline note wins. The transcription note needs both a
    // meeting and its external call.
    if (state.connection != ConnectionStatus::Ready) {
      line += " (offline, reconnecting)";
    } else if (l.meeting && l.meeting->external && !l.meeting->external->transcribing.ok) {
      line += " (transcription is not working)";
    }
    return {std::move(line), 3};
  }
  // Without a token the line depends only on pairing, whatever the connection status is.
  if (!state.token) {
    return {
        std::visit(
            Overload{
                [](const PairingState::None&) { return std::string("Not connected to Velmora"); },
                [](const PairingState::Asking&) { return std::string("Getting a code from Velmora…"); },
                [](const PairingState::Code& c) { return "Waiting for approval in the browser: " + c.code; }},
            state.pairing.kind),
        0};
  }
  switch (state.connection) {
    case ConnectionStatus::Closed:
      return {"Offline: reconnecting to Velmora…", 0};
    case ConnectionStatus::Open:
      return {"Connecting to Velmora…", 0};
    case ConnectionStatus::Ready:
      break;
  }
  if (state.calls.empty()) return {"Ready", 1};
  // Shows the first call whose app is not "browser", falling back to the first call. For example,
  // [browser, A, B] shows A, and [browser, browser] shows the first browser call.
  const DetectedCall* shown = &state.calls.front();
  for (const DetectedCall& call : state.calls) {
    if (call.app != "browser") {
      shown = &call;
      break;
    }
  }
  return {std::string(app_label(shown->app)) + " call detected", 2};
}

// "Capturing your microphone, the call's audio and the call's window", or "Starting…" while none runs.
std::string capture_line(const Listening& l) {
  std::vector<std::string_view> sources;
  if (l.capturing.mic) sources.push_back("your microphone");
  // The "system" app means the whole computer is captured, so its audio is not a call's.
  if (l.capturing.system) sources.push_back(l.app == "system" ? "the computer's audio" : "the call's audio");
  if (l.capturing.screen) sources.push_back("the call's window");
  if (sources.empty()) return "Starting…";
  std::string line = "Capturing ";
  // Commas go between sources and " and " before the last one: two sources give "a and b", three
  // give "a, b and c".
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i > 0) line += i + 1 == sources.size() ? " and " : ", ";
    line += sources[i];
  }
  return line;
}

Item project_menu(const CoreState& state) {
  Item::Submenu menu;
  // The submenu is disabled when there are no projects; its label still names the chosen project.
  menu.enabled = !state.projects.empty();
  menu.label = state.project_id ? "Project: " + project_name(state, *state.project_id) : "Project";
  const std::size_t listed = std::min(state.projects.size(), TRAY_PROJECTS_MAX);
  for (std::size_t i = 0; i < listed; ++i) {
    const Project& p = state.projects[i];
    menu.items.push_back(check(state.project_id == p.id, MenuId::Project{p.id}, p.name));
  }
  // With a cap of N and the chosen project past the cap, the N-th listed item is replaced by a
  // checked entry for the chosen project. If the chosen id is not found anywhere, nothing is
  // checked.
  if (listed < state.projects.size() && state.project_id) {
    // The chosen project stands further down: it takes the last place.
    for (std::size_t i = listed; i < state.projects.size(); ++i) {
      const Project& p = state.projects[i];
      if (p.id != *state.project_id) continue;
      menu.items.back() = check(true, MenuId::Project{p.id}, p.name);
      break;
    }
  }
  return {std::move(menu)};
}

Item language_menu(const CoreState& state) {
  static constexpr std::pair<std::string_view, std::string_view> LANGUAGES[] = {
      {"es", "Español"}, {"en", "English"}, {"pt", "Português"}};
  // Keeps the text before the first '-' and lowercases ASCII letters, so "PT-br" becomes "pt".
  // Without a '-', find returns npos and the whole string is kept.
  std::string key = state.language.substr(0, state.language.find('-'));
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  Item::Submenu menu;
  // This label is kept when no known code matches. For example, "fr-FR" shows "Language: fr-FR"
  // and no entry is checked.
  menu.label = "Language: " + state.language;
  for (const auto& [code, name] : LANGUAGES) {
    if (key == code) menu.label = "Language: " + std::string(name);
    menu.items.push_back(check(key == code, MenuId::Lang{std::string(code)}, std::string(name)));
  }
  return {std::move(menu)};
}

Item microphone_menu(const CoreState& state) {
  Item::Submenu menu;
  menu.label = "Microphone: " + (state.microphone ? *state.microphone : std::string("System default"));
  // "System default" is checked exactly when no microphone is chosen.
  menu.items.push_back(check(!state.microphone, MenuId::Mic{}, "System default"));
  bool chosen_listed = false;
  for (const std::string& name : state.microphones) {
    const bool chosen = state.microphone == name;
    chosen_listed = chosen_listed || chosen;
    menu.items.push_back(check(chosen, MenuId::Mic{name}, name));
  }
  // A chosen microphone missing from the device list still appears, checked and marked as not
  // connected, so the choice stays visible.
  if (state.microphone && !chosen_listed) {
    menu.items.push_back(check(true, MenuId::Mic{*state.microphone}, *state.microphone + " (not connected)"));
  }
  return {std::move(menu)};
}

void append(std::vector<Item>& items, std::vector<Item> more) {
  for (Item& item : more) items.push_back(std::move(item));
}

}  // namespace

// Returns no items when no update is offered; otherwise it returns a separator followed by the
// download command.
std::vector<MenuItem> update_menu_item(const CoreState& state) {
  std::vector<Item> items;
  if (state.offered_update) {
    items.push_back(separator());
    items.push_back(
        command(true, MenuId::Update{}, "Download Velmora " + state.offered_update->version + "…"));
  }
  return items;
}

MenuItem account_menu_items(const CoreState& state) {
  Item::Submenu menu;
  // With no account the label ends after "Account: ". Entries are checked by exact name match.
  menu.label = "Account: " + state.account.value_or("");
  for (const std::string& name : state.account_names) {
    menu.items.push_back(check(state.account == name, MenuId::Account{name}, name));
  }
  menu.items.push_back(separator());
  menu.items.push_back(command(true, MenuId::AccountAdd{}, "Add another account…"));
  return {std::move(menu)};
}

TrayMenu build_menu(const CoreState& state, std::uint64_t now_ms) {
  TrayMenu menu;
  // Without an account none of the other state is used; only connect and quit are offered.
  if (!state.account) {
    menu.tooltip = "Velmora: not connected";
    menu.icon_state = 0;
    menu.items.push_back(text("Not connected to a Velmora"));
    menu.items.push_back(separator());
    menu.items.push_back(command(true, MenuId::AccountAdd{}, "Connect to a Velmora…"));
    menu.items.push_back(command(true, MenuId::Quit{}, "Quit"));
    return menu;
  }

  Status status = status_of(state, now_ms);
  menu.tooltip = "Velmora: " + status.line;
  menu.icon_state = status.icon;
  std::vector<Item>& items = menu.items;
  items.push_back(text(std::move(status.line)));

  // Signed out and not pairing, so the user is offered a way to start pairing.
  if (!state.token && state.pairing.is_none()) {
    append(items, update_menu_item(state));
    items.push_back(separator());
    items.push_back(command(true, MenuId::Pair{}, "Connect to Velmora…"));
    items.push_back(account_menu_items(state));
    items.push_back(command(true, MenuId::Quit{}, "Quit"));
    return menu;
  }
  if (!state.token) {
    // The approval page is enabled only once a code has been received, not while still asking.
    const bool code_shown = std::holds_alternative<PairingState::Code>(state.pairing.kind);
    items.push_back(command(code_shown, MenuId::PairPage{}, "Open the approval page"));
    items.push_back(command(true, MenuId::Cancel{}, "Cancel"));
    items.push_back(separator());
    items.push_back(command(true, MenuId::Quit{}, "Quit"));
    return menu;
  }

  if (state.listening) items.push_back(text(capture_line(*state.listening)));
  append(items, update_menu_item(state));
  items.push_back(separator());
  if (state.listening) {
    items.push_back(command(true, MenuId::Stop{}, "Stop listening"));
  } else {
    // Listening needs a project to keep the meeting in.
    const bool can_listen = state.project_id.has_value() || !state.projects.empty();
    // Sorting works on a copy, so state.calls keeps its order for status_of.
    std::vector<DetectedCall> calls = state.calls;
    sort_calls_browser_last(calls);
    for (const DetectedCall& call : calls) {
      items.push_back(command(can_listen, MenuId::Listen{call.pid},
                              "Listen to this call (" + std::string(app_label(call.app)) + ")"));
    }
    // With no calls detected, a disabled placeholder with pid 0 keeps the entry visible.
    if (calls.empty()) items.push_back(command(false, MenuId::Listen{0}, "Listen to this call"));
    items.push_back(
        command(can_listen, MenuId::ListenSystem{}, "Listen without a call app (whole computer)"));
  }
  items.push_back(separator());
  items.push_back(project_menu(state));
  items.push_back(language_menu(state));
  items.push_back(microphone_menu(state));
  items.push_back(check(state.capture_screen, MenuId::Screen{}, "Capture the call's screen"));
  items.push_back(check(state.auto_listen, MenuId::Auto{}, "Start listening when a call is detected"));
  items.push_back(separator());
  items.push_back(command(true, MenuId::Open{}, "Open Velmora"));
  items.push_back(account_menu_items(state));
  // The label names the signed-in user when the server has sent one.
  items.push_back(command(true, MenuId::SignOut{},
                          state.user ? "Signed in as " + state.user->name + ": Disconnect"
                                     : std::string("Disconnect this computer from Velmora")));
  items.push_back(command(true, MenuId::Quit{}, "Quit"));
  return menu;
}

bool menu_item_eq(const MenuItem& a, const MenuItem& b) {
  // Different alternatives are never equal, and this index check also keeps the std::get calls
  // below from throwing.
  if (a.kind.index() != b.kind.index()) return false;
  return std::visit(
      Overload{
          [](const Item::Separator&) { return true; },
          [&](const Item::Text& x) { return x.label == std::get<Item::Text>(b.kind).label; },
          [&](const Item::Command& x) {
            const auto& y = std::get<Item::Command>(b.kind);
            return x.enabled == y.enabled && menu_id_eq(x.id, y.id) && x.label == y.label;
          },
          [&](const Item::Check& x) {
            const auto& y = std::get<Item::Check>(b.kind);
            return x.checked == y.checked && x.enabled == y.enabled && menu_id_eq(x.id, y.id) &&
                   x.label == y.label;
          },
          [&](const Item::Submenu& x) {
            const auto& y = std::get<Item::Submenu>(b.kind);
            // Submenus are equal only when their enabled flag, label, size and every child match
            // recursively, text labels included.
            if (x.enabled != y.enabled || x.label != y.label || x.items.size() != y.items.size())
              return false;
            for (std::size_t i = 0; i < x.items.size(); ++i) {
              if (!menu_item_eq(x.items[i], y.items[i])) return false;
            }
            return true;
          },
      },
      a.kind);
}

// Unlike menu_item_eq, any two text items count as equal here, at every depth, since submenus
// recurse through this function. A status line that changes only its elapsed time therefore does
// not make the menu differ.
bool menu_items_eq(const std::vector<MenuItem>& a, const std::vector<MenuItem>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto* text_a = std::get_if<Item::Text>(&a[i].kind);
    const auto* text_b = std::get_if<Item::Text>(&b[i].kind);
    if (text_a && text_b) continue;
    const auto* sub_a = std::get_if<Item::Submenu>(&a[i].kind);
    const auto* sub_b = std::get_if<Item::Submenu>(&b[i].kind);
    if (sub_a && sub_b) {
      if (sub_a->label != sub_b->label || sub_a->enabled != sub_b->enabled) return false;
      if (!menu_items_eq(sub_a->items, sub_b->items)) return false;
      continue;
    }
    if (!menu_item_eq(a[i], b[i])) return false;
  }
  return true;
}

// Tooltip and icon_state are not compared, only the items.
bool menu_model_eq(const TrayMenu& a, const TrayMenu& b) {
  return menu_items_eq(a.items, b.items);
}

// Only top-level text items are collected, and the views point into menu, so menu must outlive
// them.
std::vector<std::string_view> menu_text_lines(const TrayMenu& menu) {
  std::vector<std::string_view> lines;
  for (const MenuItem& item : menu.items) {
    if (const auto* t = std::get_if<Item::Text>(&item.kind)) lines.push_back(t->label);
  }
  return lines;
}

}  // namespace tarnix
