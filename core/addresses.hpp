#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/account_address.hpp"

namespace tarnix {

// The product's hosts, all in this one place. Every team has a web host "{name}.velmora.example" and
// a server host "{name}-api.velmora.example". There is no public Velmora server, so these live under
// the reserved ".example" domain.
inline constexpr std::string_view PRODUCT_DOMAIN = "velmora.example";
// The default server, in the form server_url_from_address gives. It is a team-form host, so that reading it
// back as a name (the default server's account is built that way) gives this same address: a host
// "api.velmora.example" would read as the team "api" and become "api-api.velmora.example".
inline constexpr std::string_view DEFAULT_SERVER_URL = "wss://app-api.velmora.example/desktop";
// The product's public web site: opened when the window is asked for but cannot be shown and no account
// is current.
inline constexpr std::string_view PUBLIC_WEB_SITE = "https://velmora.example/";
// Where older releases kept the default server's token.
inline constexpr std::string_view LEGACY_SERVER_URL = "wss://desktop.velmora.example/desktop";

// What the user typed for a server (a team name, a team's web address, any other server's address)
// as an account's addresses, or a sentence for the user saying why it is none.
using JoinName = std::variant<AccountAddress, std::string>;
JoinName parse_join_name(std::string_view typed);

// The server's WebSocket address ("wss://…/desktop", "ws://…/desktop" for this computer) of an
// address or web address.
std::string server_url_from_address(std::string_view address);

// The web address ("https://…", "http://…" for this computer, no final "/") of a host or web address.
std::string web_url_from_address(std::string_view address);

// The web app to show for a server: the web address when one is given (and not blank), else the
// server's own host over https or http; always with a final "/".
std::string web_url_for_server(std::string_view server, std::optional<std::string_view> web);

// The page on which the user approves a pairing code.
std::string approval_page_url(std::string_view web, std::string_view code);

// A pairing code as shown to the user: upper case, and "ABCD-1234" when it is eight letters or digits.
std::string format_pairing_code(std::string_view code);

// The older addresses under which the token of this server may have been kept (at most one).
std::vector<std::string> migrate_default_server(std::string_view address);

// Whether a host or address text ("localhost:4317", "[::1]", "127.0.0.1/x") names this computer.
bool is_local_host(std::string_view text);

}  // namespace tarnix
