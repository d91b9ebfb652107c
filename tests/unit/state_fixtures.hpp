#pragma once
// Small builders shared by the state machine's tests.
#include <string>
#include <vector>

#include "core/state.hpp"

namespace tarnix::test {

inline std::vector<std::string> debug_texts(const std::vector<Effect>& effects) {
  std::vector<std::string> out;
  for (const Effect& e : effects) out.push_back(effect_debug(e));
  return out;
}

inline DetectedCall call(std::string app, std::uint32_t pid, std::string title = "") {
  return DetectedCall{std::move(app), "app.exe", title.empty() ? std::nullopt : std::optional(title), pid};
}

// A state as the app builds it for a signed-in account, before any connection.
inline CoreState signed_in() {
  CoreState s;
  s.device = Device{"desk", "linux", "0.3.6"};
  s.web_url = "https://acme.velmora.example";
  s.language = "en";
  s.token = "tok-secret";
  s.account = "acme";
  s.account_names = {"acme"};
  return s;
}

// Signed in, welcomed on an open connection, with one project.
inline CoreState ready() {
  CoreState s = signed_in();
  s.connection = ConnectionStatus::Ready;
  s.projects = {Project{"p1", "Sales"}};
  s.project_id = "p1";
  return s;
}

inline std::vector<std::string> feed(CoreState& s, CoreEvent::Kind event, std::uint64_t now = 1'000'000) {
  return debug_texts(handle_event(s, CoreEvent{std::move(event)}, now));
}

inline std::vector<std::string> feed_menu(CoreState& s, MenuId::Kind id, std::uint64_t now = 1'000'000) {
  return feed(s, CoreEvent::MenuClicked{MenuId{std::move(id)}}, now);
}

inline std::vector<std::string> feed_server(CoreState& s, ServerMessage::Kind m, std::uint64_t now = 1'000'000) {
  return feed(s, CoreEvent::FromServer{ServerMessage{std::move(m)}}, now);
}

using Texts = std::vector<std::string>;

}  // namespace tarnix::test
