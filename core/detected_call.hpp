#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace tarnix {

// One call going on, as call detection lists it.
struct DetectedCall {
  std::string app;        // a CallAppId text such as "zoom"; never "system"
  std::string file_name;  // the executable's file name without its folder
  std::optional<std::string> title;
  std::uint32_t pid = 0;
};

// Two detections are the same call when app and process agree; title and file name may change
// while the call goes on, so they play no part.
inline bool same_call(const DetectedCall& a, const DetectedCall& b) {
  return a.pid == b.pid && a.app == b.app;
}

}  // namespace tarnix
