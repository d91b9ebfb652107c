#pragma once
// The command line: thirteen long options read into `Args`. Help and version end the run with code 0,
// every malformed command line with code 2; the values are checked later by start-up.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tarnix {

struct Args {
  std::optional<std::string> server = {};
  std::optional<std::string> web = {};
  std::optional<std::string> app_url = {};
  bool background = false;
  bool headless = false;
  bool pair = false;
  std::optional<std::string> listen = {};
  std::optional<std::string> project = {};
  std::optional<std::string> lang = {};
  bool no_screen = false;
  std::optional<std::uint64_t> for_secs = {};
  bool list_calls = false;
  bool log = false;
  bool operator==(const Args&) const = default;
};

// How the run ends instead of going on: the exit code and what goes to standard output and to the error
// stream.
struct CommandLineExit {
  int code = 0;
  std::string out;
  std::string err;
  bool operator==(const CommandLineExit&) const = default;
};

inline constexpr int EXIT_PARSE_ERROR = 2;

using CommandLine = std::variant<Args, CommandLineExit>;

// Parses the arguments after the program's path. `TARNIX_SERVER`, `TARNIX_WEB` and `TARNIX_APP_URL` stand in
// for their options when those are absent.
CommandLine parse_command_line(std::span<const std::string> arguments);

// The strict `--for` reading: decimal digits only (an optional "+" before them), the whole unsigned 64-bit
// range, nothing else (no sign, no space, no other base).
std::optional<std::uint64_t> parse_seconds(std::string_view text);

// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace tarnix
