/*
 * Defines MenuId, one variant alternative per action the tray or a page can request, some carrying
 * the data that action needs.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tarnix {

// What a tray menu item (or a page's request) asks the program to do.
struct MenuId {
  struct Pair {};
  struct Cancel {};
  struct PairPage {};
  struct Listen {
    // The process id of the detected call to listen to, written as "listen:<pid>".
    std::uint32_t pid = 0;
  };
  struct ListenSystem {};
  struct Stop {};
  struct Project {
    std::string id;
  };
  struct Lang {
    std::string code;
  };
  struct Screen {};
  struct Auto {};
  struct Mic {
    std::optional<std::string> name;  // absent: the system's default microphone
  };
  struct Open {};
  struct Update {};
  struct Account {
    std::string name;
  };
  struct AccountAdd {};
  struct Join {
    std::string name;
  };
  struct SignOut {};
  struct Quit {};

  using Kind = std::variant<Pair, Cancel, PairPage, Listen, ListenSystem, Stop, Project, Lang, Screen, Auto, Mic,
                            Open, Update, Account, AccountAdd, Join, SignOut, Quit>;
  // Ids are compared through menu_id_eq by the operator== below, since the alternatives declare no
  // == of their own.
  Kind kind;
};

std::string menu_id_to_text(const MenuId& id);
std::optional<MenuId> menu_id_from_text(std::string_view text);
bool menu_id_eq(const MenuId& a, const MenuId& b);
inline bool operator==(const MenuId& a, const MenuId& b) { return menu_id_eq(a, b); }

}  // namespace tarnix
