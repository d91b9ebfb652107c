#pragma once
#include <string>

namespace tarnix {

// A server chosen by name on the join page or the command line.
struct AccountAddress {
  std::string name;    // as shown to the user
  std::string server;  // "wss://…/desktop", or "ws://…/desktop" for a host on this computer
  std::string web;     // the web app's address, without a final "/"
  bool operator==(const AccountAddress&) const = default;
};

}  // namespace tarnix
