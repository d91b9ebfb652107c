/*
 * Adapts the core message writer and reader to the connection's plain string results.
 */
#include "net/wire.hpp"

namespace tarnix {

std::variant<std::string, std::string> write_wire_message(const ClientMessage& message) {
  auto written = write_client_message(message);
  if (auto* text = std::get_if<std::string>(&written)) {
    // Both alternatives are std::string, so callers must tell JSON text (index 0) from error text
    // (index 1) by index.
    return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(*text));
  }
  return std::variant<std::string, std::string>(std::in_place_index<1>, std::get<WriteError>(written).text);
}

std::variant<ServerMessage, std::string> read_wire_message(std::string_view text) {
  return read_server_message(text);
}

}  // namespace tarnix
