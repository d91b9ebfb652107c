#pragma once
#include <string>
#include <variant>

#include "core/client_message.hpp"

namespace tarnix {

// A command to the connection task, from the app.
struct ConnCommand {
  struct Connect {};     // connect, and stay connected
  struct Disconnect {};  // do not stay connected; a live session is closed
  struct Send {
    ClientMessage message;  // sent now; dropped while offline
  };
  struct Stream {
    bool on = false;  // true: go live once the server is ready; false: stop and drop what waits
  };
  struct SetServer {
    std::string url;  // this server from now on
  };
  struct Close {};  // stop for good

  using Kind = std::variant<Connect, Disconnect, Send, Stream, SetServer, Close>;
  Kind kind;
};

}  // namespace tarnix
