#pragma once
// The connection's view of the wire form: one client message written as JSON text, one server text read.
#include <string>
#include <string_view>
#include <variant>

#include "core/client_message.hpp"
#include "core/server_message.hpp"

namespace tarnix {

// The message's JSON text, or why it could not be written.
std::variant<std::string, std::string> write_wire_message(const ClientMessage& message);

// The server's message, or the reader's error text.
std::variant<ServerMessage, std::string> read_wire_message(std::string_view text);

}  // namespace tarnix
