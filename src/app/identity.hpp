#pragma once
// Who the program is: its name, version and platform, the default server, and the log targets of start-up
// and configuration.
#include <string_view>

#include "core/addresses.hpp"

namespace tarnix {

inline constexpr std::string_view APP_NAME = "tarnix-desktop";
inline constexpr std::string_view APP_VERSION = "0.3.6";
#ifdef _WIN32
inline constexpr std::string_view APP_OS = "windows";
#else
inline constexpr std::string_view APP_OS = "linux";
#endif

// The default server: its WebSocket address is the core's, so that the token migration of the core knows
// it; its web address is the maker's web host.
inline constexpr std::string_view DEFAULT_SERVER_ADDRESS = DEFAULT_SERVER_URL;
inline constexpr std::string_view DEFAULT_WEB_ADDRESS = "https://app.velmora.example";

// Development addresses shown in the command line's help: the local development server's default port.
inline constexpr std::string_view LOCAL_SERVER_EXAMPLE = "ws://localhost:4317";
inline constexpr std::string_view LOCAL_WEB_EXAMPLE = "http://localhost:5173";

inline constexpr std::string_view LOG_MAIN = "tarnix_desktop";
inline constexpr std::string_view LOG_CONFIG = "tarnix_desktop::config";

}  // namespace tarnix
