#pragma once
// The program's log: which records are kept (a per-target filter), how a record is written (one line with
// the UTC time, the level and the target) and where (standard output, the error stream or the log file).
// It plugs into the logging facade of base/, which every subsystem writes through.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/folders.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace tarnix {

inline constexpr std::uint64_t LOG_FILE_MAX_BYTES = 5'000'000;
inline constexpr std::string_view LOG_FILTER_DEFAULT = "info";
inline constexpr std::string_view LOG_FILTER_DETAILED = "info,tarnix_desktop=debug,tarnix_desktop_core=debug";
// The environment variable that holds a filter of the user's own.
inline constexpr const char* LOG_FILTER_VARIABLE = "TARNIX_LOG";

// The most detailed level a filter lets through; `Off` lets nothing through.
enum class LevelFilter : std::uint8_t { Off, Error, Warn, Info, Debug, Trace };

// A filter: a default level, then "target=level" pairs, separated by commas
// ("info,tarnix_desktop::net=debug"). A target covers itself and every module path below it ("a" covers
// "a::b", not "ab"); the longest one that covers a record's target decides; without one, the default decides
// (off when the filter names none).
class LogFilter {
 public:
  // None when the text is not a filter: an unknown level, an empty target, or no directive at all.
  static std::optional<LogFilter> parse(std::string_view text);
  LevelFilter level_for(std::string_view target) const;
  bool enabled(LogLevel level, std::string_view target) const;
  // The most detailed level any target may get.
  LevelFilter most_detailed() const;

 private:
  struct Directive {
    std::string target;
    LevelFilter level;
  };
  LevelFilter default_level_ = LevelFilter::Off;
  std::vector<Directive> directives_;
};

// The filter of the variable when it is set and parses, else the detailed or the default filter.
LogFilter choose_log_filter(std::optional<std::string_view> variable, bool detailed);

// One record as a line: "2026-03-01T09:05:07.123456Z  INFO tarnix_desktop::app: text\n", the level and the
// target in colour when asked.
std::string format_log_line(std::optional<std::chrono::system_clock::time_point> time, LogLevel level,
                            std::string_view target, std::string_view text, bool colour);

// Opens the log file for a run: its folder made, emptied when larger than LOG_FILE_MAX_BYTES (else appended
// to), and the run's first line written. The result is the open descriptor.
Result<int> open_log_file(const std::filesystem::path& path);

enum class LogDestination { StandardOutput, ErrorStream, File };

// Installs the process's log, GLib's records included. With a log file that cannot be opened, the records go
// to the error stream and the error stream is told so. Colour goes to the two streams unless NO_COLOR is set
// to a non-empty value; never into the file.
void install_log(const LogFilter& filter, LogDestination destination,
                 const std::optional<std::filesystem::path>& file);

// Where start-up's log goes: standard output for `--headless` and `--list-calls` (beside the lines printed
// for scripts), else the log file in the data folder, else (no folders) the error stream.
LogDestination choose_log_destination(bool headless, bool list_calls, bool has_folders);

// Start-up's steps for the log: the filter from TARNIX_LOG or `--log`, the destination, the installation.
void set_up_log(bool headless, bool list_calls, bool detailed, const std::optional<AppFolders>& folders);

// Writes out what the streams still hold; the file is written record by record.
void flush_log();

}  // namespace tarnix
