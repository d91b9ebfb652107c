/*
 * Names the call app behind a process. The process name is trimmed, lowercased and stripped of
 * ".exe", then matched exactly against a table of executable names and bundle identifiers. An
 * entry gives an app id directly or defers to a rule that reads the window title. Labels and the
 * browser-last ordering are used for showing detected calls.
 */
#include "core/call_apps.hpp"

#include "core/unicode_space.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

namespace tarnix {

namespace {

enum class Rule { Browser, WebView };

struct Entry {
  std::string_view name;
  std::variant<std::string_view, Rule> result;
};

// Names are all lower case, matching the lowercased process name; the first exact match decides.
const Entry TABLE[] = {
    {"zoom", "zoom"},
    {"cpthost", "zoom"},
    {"us.zoom.xos", "zoom"},
    {"teams", "teams"},
    {"msteams", "teams"},
    {"ms-teams", "teams"},
    {"com.microsoft.teams", "teams"},
    {"com.microsoft.teams2", "teams"},
    {"teams-for-linux", "teams"},
    {"msedgewebview2", Rule::WebView},
    {"webex", "webex"},
    {"atmgr", "webex"},
    {"webexhost", "webex"},
    {"ciscocollabhost", "webex"},
    {"cisco-systems.spark", "webex"},
    {"com.webex.meetingmanager", "webex"},
    {"slack", "slack"},
    {"com.tinyspeck.slackmacgap", "slack"},
    {"discord", "discord"},
    {"com.hnc.discord", "discord"},
    {"facetime", "facetime"},
    {"com.apple.facetime", "facetime"},
    {"chrome", Rule::Browser},
    {"msedge", Rule::Browser},
    {"firefox", Rule::Browser},
    {"brave", Rule::Browser},
    {"opera", Rule::Browser},
    {"vivaldi", Rule::Browser},
    {"arc", Rule::Browser},
    {"zen", Rule::Browser},
    {"browser", Rule::Browser},
    // The same browsers under the names their Linux executables have.
    {"chromium", Rule::Browser},
    {"firefox-esr", Rule::Browser},
    {"vivaldi-bin", Rule::Browser},
    {"com.google.chrome", Rule::Browser},
    {"com.google.chrome.beta", Rule::Browser},
    {"com.google.chrome.canary", Rule::Browser},
    {"com.microsoft.edgemac", Rule::Browser},
    {"org.mozilla.firefox", Rule::Browser},
    {"com.brave.browser", Rule::Browser},
    {"com.operasoftware.opera", Rule::Browser},
    {"com.vivaldi.vivaldi", Rule::Browser},
    {"company.thebrowser.browser", Rule::Browser},
    {"app.zen-browser.zen", Rule::Browser},
    {"com.apple.safari", Rule::Browser},
};

// Checks run in this order, so a title containing both "google meet" and "zoom" gives "meet". A
// missing title reads as empty and gives "browser".
std::string_view browser_rule(std::optional<std::string_view> title) {
  const std::string t = ascii_lower(title.value_or(""));
  const std::string_view v = t;
  if (v.starts_with("meet - ")) return "meet";
  if (v.starts_with("meet \xE2\x80\x93 ")) return "meet";
  if (v.find("google meet") != std::string_view::npos) return "meet";
  if (v.find("microsoft teams") != std::string_view::npos) return "teams";
  if (v.find("| teams") != std::string_view::npos) return "teams";
  if (v.find("zoom") != std::string_view::npos) return "zoom";
  if (v.find("webex") != std::string_view::npos) return "webex";
  return "browser";
}

// A web-view process counts as a call app only when a title is given and contains "teams";
// otherwise it is none.
std::optional<std::string_view> web_view_rule(std::optional<std::string_view> title) {
  if (!title) return std::nullopt;
  if (ascii_lower(*title).find("teams") != std::string::npos) return "teams";
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> classify_call_app(std::string_view process_name,
                                                  std::optional<std::string_view> window_title) {
  std::string name = ascii_lower(trim_unicode_space(process_name));
  // The suffix is removed after lowercasing, so "Zoom.EXE" matches "zoom".
  if (name.size() >= 4 && std::string_view(name).ends_with(".exe")) name.resize(name.size() - 4);
  for (const Entry& entry : TABLE) {
    if (entry.name != name) continue;
    if (const auto* id = std::get_if<std::string_view>(&entry.result)) return *id;
    if (std::get<Rule>(entry.result) == Rule::Browser) return browser_rule(window_title);
    return web_view_rule(window_title);
  }
  return std::nullopt;
}

std::string_view app_label(std::string_view app_id) {
  static constexpr std::pair<std::string_view, std::string_view> LABELS[] = {
      {"zoom", "Zoom"},       {"meet", "Google Meet"}, {"teams", "Microsoft Teams"},
      {"webex", "Webex"},     {"slack", "Slack"},      {"discord", "Discord"},
      {"facetime", "FaceTime"}, {"browser", "Browser"}, {"system", "Computer audio"},
  };
  for (const auto& [id, label] : LABELS) {
    if (id == app_id) return label;
  }
  // Any id not in the list, including an empty one, gets the generic label.
  return "Call";
}

void sort_calls_browser_last(std::vector<DetectedCall>& calls) {
  // stable_partition keeps detection order within the non-browser group and within the browser
  // group.
  std::stable_partition(calls.begin(), calls.end(), [](const DetectedCall& c) { return c.app != "browser"; });
}

}  // namespace tarnix
