#pragma once
#include <string>

namespace tarnix {

// An update the server announced and the user was told about.
struct OfferedUpdate {
  std::string version;
  std::string url;
  bool operator==(const OfferedUpdate&) const = default;
};

}  // namespace tarnix
