/*
 * Converts tray menu ids to and from a short text form, and compares them. Ids without data use
 * one fixed word. Ids with data are a head, a colon and the data, such as "listen:1234" or
 * "project:abc". Reading checks the fixed words first, then splits at the first colon.
 */
#include "core/menu_id.hpp"

#include <utility>

#include "core/overload.hpp"

namespace tarnix {

namespace {

// A process id: an optional "+", then digits only, at most 4294967295. Leading zeros are fine.
std::optional<std::uint32_t> read_pid(std::string_view text) {
  // Each digit is checked against the limit as it is added, so a long run of digits fails before
  // the 64-bit value can wrap; "4294967296" fails on its last digit.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string menu_id_to_text(const MenuId& id) {
  // A Mic without a name is written as "mic-default", so a microphone actually named "default"
  // still reads back with its name, as "mic:default".
  return std::visit(
      Overload{
          [](const MenuId::Pair&) -> std::string { return "pair"; },
          [](const MenuId::Cancel&) -> std::string { return "cancel"; },
          [](const MenuId::PairPage&) -> std::string { return "pair-page"; },
          [](const MenuId::Listen& l) -> std::string { return "listen:" + std::to_string(l.pid); },
          [](const MenuId::ListenSystem&) -> std::string { return "listen-system"; },
          [](const MenuId::Stop&) -> std::string { return "stop"; },
          [](const MenuId::Project& p) -> std::string { return "project:" + p.id; },
          [](const MenuId::Lang& l) -> std::string { return "lang:" + l.code; },
          [](const MenuId::Screen&) -> std::string { return "screen"; },
          [](const MenuId::Auto&) -> std::string { return "auto"; },
          [](const MenuId::Mic& m) -> std::string { return m.name ? "mic:" + *m.name : "mic-default"; },
          [](const MenuId::Open&) -> std::string { return "open"; },
          [](const MenuId::Update&) -> std::string { return "update"; },
          [](const MenuId::Account& a) -> std::string { return "account:" + a.name; },
          [](const MenuId::AccountAdd&) -> std::string { return "account-add"; },
          [](const MenuId::Join& j) -> std::string { return "join:" + j.name; },
          [](const MenuId::SignOut&) -> std::string { return "sign-out"; },
          [](const MenuId::Quit&) -> std::string { return "quit"; },
      },
      id.kind);
}

std::optional<MenuId> menu_id_from_text(std::string_view text) {
  // Fixed words match only as the whole text, before any colon split is tried.
  static const std::pair<std::string_view, MenuId> WHOLE[] = {
      {"pair", {MenuId::Pair{}}},        {"cancel", {MenuId::Cancel{}}},
      {"pair-page", {MenuId::PairPage{}}}, {"listen-system", {MenuId::ListenSystem{}}},
      {"stop", {MenuId::Stop{}}},        {"screen", {MenuId::Screen{}}},
      {"auto", {MenuId::Auto{}}},        {"mic-default", {MenuId::Mic{}}},
      {"open", {MenuId::Open{}}},        {"update", {MenuId::Update{}}},
      {"account-add", {MenuId::AccountAdd{}}}, {"sign-out", {MenuId::SignOut{}}},
      {"quit", {MenuId::Quit{}}},
  };
  for (const auto& [form, id] : WHOLE) {
    if (text == form) return id;
  }
  // Only the first colon splits, so the data may itself hold colons: "project:a:b" gives the id
  // "a:b".
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view head = text.substr(0, colon);
  const std::string_view rest = text.substr(colon + 1);
  // A listen id needs a valid pid, so "listen:" or "listen:12x" gives none.
  if (head == "listen") {
    if (auto pid = read_pid(rest)) return MenuId{MenuId::Listen{*pid}};
    return std::nullopt;
  }
  // Join ids never come through the text form: no tray item carries one.
  if (rest.empty()) return std::nullopt;
  // The data is kept as it stands, with no trimming or case change.
  if (head == "mic") return MenuId{MenuId::Mic{std::string(rest)}};
  if (head == "lang") return MenuId{MenuId::Lang{std::string(rest)}};
  if (head == "project") return MenuId{MenuId::Project{std::string(rest)}};
  if (head == "account") return MenuId{MenuId::Account{std::string(rest)}};
  return std::nullopt;
}

bool menu_id_eq(const MenuId& a, const MenuId& b) {
  // Different alternatives are never equal. With the same alternative std::get cannot throw, and
  // only the data fields are compared.
  if (a.kind.index() != b.kind.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const auto& y = std::get<T>(b.kind);
        if constexpr (std::is_same_v<T, MenuId::Listen>) return x.pid == y.pid;
        else if constexpr (std::is_same_v<T, MenuId::Project>) return x.id == y.id;
        else if constexpr (std::is_same_v<T, MenuId::Lang>) return x.code == y.code;
        else if constexpr (std::is_same_v<T, MenuId::Mic>) return x.name == y.name;
        else if constexpr (std::is_same_v<T, MenuId::Account> || std::is_same_v<T, MenuId::Join>)
          return x.name == y.name;
        else return true;
      },
      a.kind);
}

}  // namespace tarnix
