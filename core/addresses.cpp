/*
 * Turns what a user types (a team name, a host, or a full address with a scheme) into an account's
 * websocket server address and web app address, and builds approval page links and pairing codes.
 * The helpers first trim white space and every trailing "/", drop one final "/desktop", and then
 * map the https, http, wss and ws schemes onto one another. Without a scheme, plain ws or http is
 * chosen only for the local host names. parse_join_name is the strict path: it returns either an
 * AccountAddress or an error text, and it turns team names into addresses under PRODUCT_DOMAIN.
 */
#include "core/addresses.hpp"

#include <fmt/format.h>

#include <optional>

#include "core/unicode_space.hpp"

namespace tarnix {

namespace {

constexpr std::string_view LOCAL_HOST_NAMES[] = {"localhost", "127.0.0.1", "[::1]"};

// The text trimmed of white space, without every "/" at its end.
std::string_view trim_and_strip_slashes(std::string_view text) {
  text = trim_unicode_space(text);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string_view without_desktop_ending(std::string_view text) {
  constexpr std::string_view DESKTOP = "/desktop";
  // Only one ending is removed: "x/desktop/desktop" keeps one "/desktop".
  if (text.ends_with(DESKTOP)) text.remove_suffix(DESKTOP.size());
  return text;
}

// The text after a scheme prefix (any letter case), or none when the text does not start with it.
std::optional<std::string_view> after_scheme(std::string_view text, std::string_view scheme) {
  if (!starts_with_ascii_ci(text, scheme)) return std::nullopt;
  return text.substr(scheme.size());
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// 1 to 63 ASCII letters, digits and "-", neither first nor last a "-": a team name, or one label of
// a host name.
bool is_dns_label(std::string_view text) {
  if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') return false;
  for (char c : text) {
    if (!is_ascii_alnum(c) && c != '-') return false;
  }
  return true;
}

bool is_host_name(std::string_view host) {
  if (host.empty()) return false;
  for (;;) {
    const std::size_t dot = host.find('.');
    if (!is_dns_label(host.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

std::string name_error(std::string_view quoted) {
  return fmt::format(
      "\u201c{}\u201d is not the name of a Velmora: only letters, digits and dashes, as in acme.{}.", quoted,
      PRODUCT_DOMAIN);
}

std::string address_error(std::string_view quoted) {
  return fmt::format("\u201c{}\u201d is not the address of a Velmora.", quoted);
}

AccountAddress team_address(std::string_view team) {
  return AccountAddress{
      .name = std::string(team),
      .server = fmt::format("wss://{}-api.{}/desktop", team, PRODUCT_DOMAIN),
      .web = fmt::format("https://{}.{}", team, PRODUCT_DOMAIN),
  };
}

}  // namespace

bool is_local_host(std::string_view text) {
  std::string_view host;
  // A bracketed address runs through its "]", so "[::1]:8080" gives "[::1]". Without a "]" the
  // whole text is the host. Otherwise the host ends at the first ":" or "/", so "localhost:3000/x"
  // gives "localhost".
  if (text.starts_with('[')) {
    host = text.substr(0, text.find(']') == std::string_view::npos ? text.size() : text.find(']') + 1);
  } else {
    host = text.substr(0, text.find_first_of(":/"));
  }
  for (std::string_view local : LOCAL_HOST_NAMES) {
    if (host == local) return true;
  }
  return false;
}

std::string server_url_from_address(std::string_view address) {
  const std::string_view text = without_desktop_ending(trim_and_strip_slashes(address));
  std::string server;
  if (const auto rest = after_scheme(text, "https://")) {
    server = fmt::format("wss://{}", *rest);
  } else if (const auto rest = after_scheme(text, "http://")) {
    server = fmt::format("ws://{}", *rest);
  } else if (const auto rest = after_scheme(text, "wss://")) {
    server = fmt::format("wss://{}", *rest);
  } else if (const auto rest = after_scheme(text, "ws://")) {
    server = fmt::format("ws://{}", *rest);
  } else {
    server = fmt::format("{}{}", is_local_host(text) ? "ws://" : "wss://", text);
  }
  return server + "/desktop";
}

std::string web_url_from_address(std::string_view address) {
  const std::string_view text = trim_and_strip_slashes(address);
  if (const auto rest = after_scheme(text, "https://")) return fmt::format("https://{}", *rest);
  if (const auto rest = after_scheme(text, "http://")) return fmt::format("http://{}", *rest);
  return fmt::format("{}{}", is_local_host(text) ? "http://" : "https://", text);
}

std::string web_url_for_server(std::string_view server, std::optional<std::string_view> web) {
  if (web && !trim_unicode_space(*web).empty()) return web_url_from_address(*web) + "/";
  const std::string_view text = without_desktop_ending(trim_and_strip_slashes(server));
  if (const auto rest = after_scheme(text, "wss://")) return fmt::format("https://{}/", *rest);
  if (const auto rest = after_scheme(text, "ws://")) return fmt::format("http://{}/", *rest);
  return web_url_from_address(text) + "/";
}

// Every byte other than an ASCII letter, digit or "-" is percent-encoded in upper-case hex, so "AB
// C" becomes "AB%20C".
std::string approval_page_url(std::string_view web, std::string_view code) {
  std::string url = web_url_from_address(web) + "/?pair=";
  for (char c : code) {
    if (is_ascii_alnum(c) || c == '-') {
      url += c;
    } else {
      url += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return url;
}

// Only exactly 8 ASCII letters and digits get the dash: "abcd1234" becomes "ABCD-1234". Any other
// input comes back upper-cased and trimmed, without a dash.
std::string format_pairing_code(std::string_view code) {
  const std::string upper = ascii_upper(trim_unicode_space(code));
  if (upper.size() != 8) return upper;
  for (char c : upper) {
    if (!is_ascii_alnum(c)) return upper;
  }
  return upper.substr(0, 4) + "-" + upper.substr(4);
}

std::vector<std::string> migrate_default_server(std::string_view address) {
  // The list holds LEGACY_SERVER_URL only when the address resolves to exactly DEFAULT_SERVER_URL.
  // It is empty otherwise.
  if (server_url_from_address(address) == DEFAULT_SERVER_URL) return {std::string(LEGACY_SERVER_URL)};
  return {};
}

JoinName parse_join_name(std::string_view typed) {
  // The untrimmed-slash form is kept for error messages, so the user sees what they typed.
  const std::string_view quoted = trim_unicode_space(typed);
  std::string_view text = trim_and_strip_slashes(typed);
  if (text.empty()) {
    return fmt::format("Type the name of your Velmora, as in its address: acme for acme.{}.", PRODUCT_DOMAIN);
  }
  // A query or fragment is no part of the server: cut there, or "/desktop" would land inside it. What
  // is left is trimmed until server_url_from_address finds nothing more to trim, so that the server
  // address has exactly the host read here.
  text = text.substr(0, text.find_first_of("?#"));
  // Trimming and stripping can expose each other's work, so the loop repeats until nothing
  // changes. For "acme/ /" the rounds give "acme/ ", then "acme", then a round with no change that
  // ends the loop.
  for (std::string_view before; before != text;) {
    before = text;
    text = trim_and_strip_slashes(text);
  }

  // A scheme is only one that stands before the path: "host/x://y" names host.
  std::optional<std::string_view> scheme;
  std::string_view rest = text;
  const std::size_t separator = text.find("://");
  if (separator != std::string_view::npos && text.substr(0, separator).find('/') == std::string_view::npos) {
    scheme = text.substr(0, separator);
    rest = text.substr(separator + 3);
  }
  const std::string_view authority = rest.substr(0, rest.find('/'));
  // The host is lower-cased and still carries any port, as in "acme.example.org:8443".
  const std::string host = ascii_lower(authority);

  if (host.empty()) return name_error(quoted);
  // With neither a dot nor a colon the text is a bare team name, so "Acme" becomes team acme.
  if (host.find_first_of(".:") == std::string::npos) {
    if (!is_dns_label(host)) return name_error(quoted);
    return team_address(host);
  }
  const std::string domain_ending = fmt::format(".{}", PRODUCT_DOMAIN);
  // Both "acme.<domain>" and "acme-api.<domain>" name team acme. A prefix holding a dot, such as
  // "x.acme", falls through to the general path below.
  if (host.ends_with(domain_ending)) {
    std::string_view prefix = std::string_view(host).substr(0, host.size() - domain_ending.size());
    if (prefix.empty()) return name_error(quoted);
    if (prefix.find('.') == std::string_view::npos) {
      if (prefix.ends_with("-api")) prefix.remove_suffix(4);
      if (prefix.empty() || !is_dns_label(prefix)) return name_error(quoted);
      return team_address(prefix);
    }
  }

  // Any other server, by its address. The shown name must be the host that is connected to: user
  // information ("acme.example.org:1@evil.test") or a scheme the connection does not speak would
  // make them differ.
  if (authority.find('@') != std::string_view::npos) return address_error(quoted);
  if (scheme) {
    const std::string lower = ascii_lower(*scheme);
    if (lower != "https" && lower != "http" && lower != "wss" && lower != "ws") return address_error(quoted);
  }
  // The port is cut off before the check, and the port itself is not checked here.
  if (!is_host_name(std::string_view(host).substr(0, host.find(':')))) return address_error(quoted);

  std::string server = server_url_from_address(text);
  std::string_view web = server;
  while (web.ends_with("/desktop")) web.remove_suffix(std::string_view("/desktop").size());
  std::string web_text;
  if (web.starts_with("wss://")) {
    web_text = fmt::format("https://{}", web.substr(6));
  } else if (web.starts_with("ws://")) {
    web_text = fmt::format("http://{}", web.substr(5));
  } else {
    web_text = std::string(web);
  }
  return AccountAddress{
      .name = host,
      .server = std::move(server),
      .web = web_url_from_address(web_text),
  };
}

}  // namespace tarnix
