#pragma once
// Reading a server's WebSocket address into what a connection needs.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarnix {

struct WsUrl {
  bool secure = false;      // wss://
  std::string host;         // as resolved: an IPv6 literal without its brackets
  std::uint16_t port = 0;   // 80 or 443 when the address names none
  std::string host_header;  // host and port as the address carries them, for the opening request
  std::string target;       // path and query, at least "/"
  bool host_is_ip = false;  // an IP literal: checked against the certificate's IP names, no SNI
};

// Refuses what must not be connected to: other schemes, user information ("user@host"), and plain ws://
// to anything but this computer, since "hello" carries the token.
Result<WsUrl> parse_ws_url(std::string_view text);

// Whether the address is a plain ws:// address of another computer, which parse_ws_url refuses.
bool needs_secure_connection(std::string_view text);

}  // namespace tarnix
