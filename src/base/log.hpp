#pragma once
// The program's logging facade: a level, a target naming the subsystem, and one line of text. The app
// decides where lines go (`set_log_sink`) and how much is kept (`set_log_level`); until then lines at info
// level and above go to standard error.
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tarnix {

enum class LogLevel { Error = 0, Warn = 1, Info = 2, Debug = 3 };

inline constexpr std::string_view LOG_NET = "tarnix_desktop::net";
inline constexpr std::string_view LOG_CAPTURE = "tarnix_desktop::capture";
inline constexpr std::string_view LOG_APP = "tarnix_desktop::app";

// Receives every line that passes the level; may be called from any thread at once.
using LogSink = void (*)(LogLevel level, std::string_view target, std::string_view text);

void set_log_sink(LogSink sink);  // nullptr restores the standard-error sink
void set_log_level(LogLevel most_detailed);
bool log_enabled(LogLevel level);
void log_write(LogLevel level, std::string_view target, std::string_view text);
std::string_view log_level_name(LogLevel level);

// The standard-error sink: "LEVEL target [thread]: text".
void log_to_stderr(LogLevel level, std::string_view target, std::string_view text);

template <class... A>
void log_at(LogLevel level, std::string_view target, fmt::format_string<A...> format, A&&... args) {
  if (!log_enabled(level)) return;
  log_write(level, target, fmt::format(format, std::forward<A>(args)...));
}
template <class... A>
void log_error(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  log_at(LogLevel::Error, target, format, std::forward<A>(args)...);
}
template <class... A>
void log_warn(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  log_at(LogLevel::Warn, target, format, std::forward<A>(args)...);
}
template <class... A>
void log_info(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  log_at(LogLevel::Info, target, format, std::forward<A>(args)...);
}
template <class... A>
void log_debug(std::string_view target, fmt::format_string<A...> format, A&&... args) {
  log_at(LogLevel::Debug, target, format, std::forward<A>(args)...);
}

}  // namespace tarnix
