#include "net/ws_url.hpp"

#include <boost/asio/ip/address.hpp>

#include <cctype>

#include "core/addresses.hpp"

namespace tarnix {
namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool needs_secure_connection(std::string_view text) {
  if (!starts_with_nocase(text, "ws://")) return false;
  const std::string_view rest = text.substr(5);
  return !is_local_host(rest.substr(0, rest.find_first_of("/?#")));
}

Result<WsUrl> parse_ws_url(std::string_view text) {
  if (text.empty()) return Error("the address is empty");
  WsUrl url;
  std::string_view rest;
  if (starts_with_nocase(text, "wss://")) {
    url.secure = true;
    rest = text.substr(6);
  } else if (starts_with_nocase(text, "ws://")) {
    rest = text.substr(5);
  } else {
    return Error("the address is not a ws:// or wss:// address");
  }
  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) {
    return Error("an address with user information is refused");
  }

  std::string_view host;
  std::string_view port_text;
  // Bracketed IPv6: "[::1]:9000" gives host "::1" and port "9000"; anything after ']' other than
  // ":port" is refused.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error("the address has an unclosed IPv6 literal");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return Error("the address's port cannot be read");
      port_text = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
    // An unbracketed IPv6 address such as "::1" leaves a colon in the port text and is refused
    // here.
    if (port_text.find(':') != std::string_view::npos) return Error("the address's port cannot be read");
  }
  if (host.empty()) return Error("the address has no host");

  // A missing or empty port ("host:") keeps the scheme's default.
  url.port = url.secure ? 443 : 80;
  if (!port_text.empty()) {
    unsigned long port = 0;
    // At most five digits are taken, so the sum cannot overflow; "65536" and "0" are then refused,
    // while "08080" gives 8080.
    if (port_text.size() > 5) return Error("the address's port cannot be read");
    for (char c : port_text) {
      if (c < '0' || c > '9') return Error("the address's port cannot be read");
      port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port == 0 || port > 65535) return Error("the address's port cannot be read");
    url.port = static_cast<std::uint16_t>(port);
  }
  url.host = std::string(host);
  // The Host header keeps the authority as written, brackets and port included.
  url.host_header = std::string(authority);
  boost::system::error_code ec;
  boost::asio::ip::make_address(url.host, ec);
  // prepare_tls uses this to check the certificate's IP entries instead of its host names.
  url.host_is_ip = !ec;

  // This runs after parsing, so a malformed address reports its syntax error first.
  if (!url.secure && !is_local_host(authority)) {
    return Error("plain ws:// is only for this computer; the token must not cross a network in clear text");
  }

  const std::size_t fragment = tail.find('#');
  if (fragment != std::string_view::npos) tail = tail.substr(0, fragment);
  if (tail.empty()) {
    url.target = "/";
  } else if (tail.starts_with('?')) {
    url.target = "/" + std::string(tail);
  } else {
    url.target = std::string(tail);
  }
  return url;
}

}  // namespace tarnix
