/*
 * Turns a filter text into a default level plus per-target directives, formats each record as one
 * timestamped line, and writes it to a stream or the log file. install_log fills one process-wide
 * Installed record under its mutex, then gives the base facade a coarse level and the sink. sink
 * applies the full per-target filter to every record under the same mutex. set_up_log is
 * start-up's path from the environment variable to the installation.
 */
#include "app/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "app/glib_log.hpp"
#include "app/identity.hpp"

namespace tarnix {
namespace {

// Case-insensitive, so "INFO" and "Info" both give Info; an empty or unknown word gives none.
std::optional<LevelFilter> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "off") return LevelFilter::Off;
  if (lower == "error") return LevelFilter::Error;
  if (lower == "warn") return LevelFilter::Warn;
  if (lower == "info") return LevelFilter::Info;
  if (lower == "debug") return LevelFilter::Debug;
  if (lower == "trace") return LevelFilter::Trace;
  return std::nullopt;
}

// Strips only spaces and tabs: "info , a=debug" parses, while a trailing newline leaves "info\n",
// an unknown level.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Any other character, or an empty target, rejects the whole filter.
bool is_target(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Matches whole module-path segments: "a" covers "a" and "a::b" but not "ab" or "a:b".
bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

LevelFilter as_filter(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return LevelFilter::Error;
    case LogLevel::Warn:
      return LevelFilter::Warn;
    case LogLevel::Info:
      return LevelFilter::Info;
    case LogLevel::Debug:
      return LevelFilter::Debug;
  }
  return LevelFilter::Trace;
}

// Every label is five characters wide, so the targets line up in the plain format.
std::string_view level_text(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Warn:
      return " WARN";
    case LogLevel::Info:
      return " INFO";
    case LogLevel::Debug:
      return "DEBUG";
  }
  return "TRACE";
}

std::string_view level_colour(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "\x1b[31m";
    case LogLevel::Warn:
      return "\x1b[33m";
    case LogLevel::Info:
      return "\x1b[32m";
    case LogLevel::Debug:
      return "\x1b[34m";
  }
  return "\x1b[35m";
}

constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view RESET = "\x1b[0m";

// The installed log. Records come from every thread; each is written whole under the lock.
struct Installed {
  std::mutex mutex;
  LogFilter filter;
  LogDestination destination = LogDestination::ErrorStream;
  // Stays -1 unless the destination is File and the open succeeded; install_log closes the old one
  // before replacing it.
  int fd = -1;
  bool colour = false;
};

Installed& installed() {
  static Installed* log = new Installed;  // never destroyed: threads may log while the process ends
  return *log;
}

// A failing clock_gettime gives none, and the line then shows "<unknown time>".
std::optional<std::chrono::system_clock::time_point> now() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                      std::chrono::nanoseconds(ts.tv_nsec)));
}

// Retries on EINTR and resumes after short writes; any other error, or a zero-length write, drops
// the rest of the line unreported.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The lock spans the check, the formatting and the write, so lines from different threads never
// interleave and install_log cannot swap the descriptor mid-write.
void sink(LogLevel level, std::string_view target, std::string_view text) {
  Installed& log = installed();
  std::lock_guard lock(log.mutex);
  if (!log.filter.enabled(level, target)) return;
  const std::string line = format_log_line(now(), level, target, text, log.colour);
  switch (log.destination) {
    case LogDestination::File:
      write_all(log.fd, line);
      break;
    case LogDestination::StandardOutput:
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      break;
    case LogDestination::ErrorStream:
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      break;
  }
}

// Gives the facade's pre-check level from the filter's most detailed one; Off maps to Error.
// Example: "info,a=debug" gives Debug, so Debug records reach sink, which then drops those outside
// "a".
LogLevel facade_level(LevelFilter most) {
  switch (most) {
    case LevelFilter::Off:
    case LevelFilter::Error:
      return LogLevel::Error;
    case LevelFilter::Warn:
      return LogLevel::Warn;
    case LevelFilter::Info:
      return LogLevel::Info;
    case LevelFilter::Debug:
    case LevelFilter::Trace:
      break;
  }
  return LogLevel::Debug;
}

}  // namespace

// Splits on commas, trims each piece and skips empty ones. A piece without '=' sets the default
// (the last such piece wins); "target=level" adds a directive; one bad piece rejects the whole
// text. Example: "warn, a::b = debug" gives default Warn and the directive a::b=Debug.
std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  bool any = false;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      const std::size_t equals = piece.find('=');
      if (equals == std::string_view::npos) {
        const auto level = parse_level(piece);
        if (!level) return std::nullopt;
        filter.default_level_ = *level;
      } else {
        const std::string_view target = trim(piece.substr(0, equals));
        const auto level = parse_level(trim(piece.substr(equals + 1)));
        if (!is_target(target) || !level) return std::nullopt;
        filter.directives_.push_back(Directive{std::string(target), *level});
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  return filter;
}

// Example: with "a=warn,a::b=debug", target "a::b::c" gets Debug, "a::x" gets Warn, and "ab" gets
// the default.
LevelFilter LogFilter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    // Of two equally long targets the later one counts, as a later setting overrides an earlier one.
    if (covers(d.target, target) && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
  }
  return best != nullptr ? best->level : default_level_;
}

// Relies on the enum order Off < Error < … < Trace: a record passes when its level is at or below
// the target's limit, so Off passes nothing.
bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  return static_cast<int>(as_filter(level)) <= static_cast<int>(level_for(target));
}

// Example: "off,a=debug" gives Debug.
LevelFilter LogFilter::most_detailed() const {
  LevelFilter most = default_level_;
  for (const Directive& d : directives_) {
    if (static_cast<int>(d.level) > static_cast<int>(most)) most = d.level;
  }
  return most;
}

// A variable that does not parse is ignored without a message. The fallback is dereferenced
// unchecked, so both constant filter texts must stay valid.
LogFilter choose_log_filter(std::optional<std::string_view> variable, bool detailed) {
  if (variable) {
    if (auto filter = LogFilter::parse(*variable)) return *filter;
  }
  return *LogFilter::parse(detailed ? LOG_FILTER_DETAILED : LOG_FILTER_DEFAULT);
}

// floor keeps the microsecond remainder non-negative for times before the epoch. A failing
// gmtime_r, or a year outside 0..9999, keeps "<unknown time>", so the four-digit year field never
// widens.
std::string format_log_line(std::optional<std::chrono::system_clock::time_point> time, LogLevel level,
                            std::string_view target, std::string_view text, bool colour) {
  std::string stamp = "<unknown time>";
  if (time) {
    const auto since = time->time_since_epoch();
    auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - seconds).count();
    const time_t t = static_cast<time_t>(seconds.count());
    tm parts{};
    if (gmtime_r(&t, &parts) != nullptr && parts.tm_year + 1900 >= 0 && parts.tm_year + 1900 <= 9999) {
      stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", parts.tm_year + 1900,
                          parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, micros);
    }
  }
  if (!colour) return fmt::format("{} {} {}: {}\n", stamp, level_text(level), target, text);
  return fmt::format("{}{}{} {}{}{} {}{}:{} {}\n", DIM, stamp, RESET, level_colour(level), level_text(level),
                     RESET, DIM, target, RESET, text);
}

// The size is checked only at open, so one run may grow the file past the limit. A 6,000,000-byte
// file is emptied; a 4,999,999-byte one is appended to.
Result<int> open_log_file(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  if (Status made = create_folders(folder); !made) return made.error();
  struct stat st {};
  // A size that cannot be read counts as small.
  const bool too_big =
      ::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > LOG_FILE_MAX_BYTES;
  // Window titles and server names land in the log: it is the user's alone.
  const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (too_big ? O_TRUNC : 0);
  const int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return Error(system_error_text(errno)).context(fmt::format("cannot open {}", path.string()));
  // The start line separates runs in an appended file; a failed write closes the descriptor before
  // returning.
  const std::string first = fmt::format("--- {} {} started\n", APP_NAME, APP_VERSION);
  std::string_view rest = first;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero-length write sets no errno, so EIO is reported.
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      return Error(system_error_text(error)).context(fmt::format("cannot write {}", path.string()));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd;
}

// Can run again: the old descriptor is closed and the new state stored under the mutex before the
// facade's level and sink change.
void install_log(const LogFilter& filter, LogDestination destination,
                 const std::optional<std::filesystem::path>& file) {
  int fd = -1;
  if (destination == LogDestination::File) {
    Result<int> opened = file ? open_log_file(*file) : Result<int>(Error("no log file path"));
    if (opened) {
      fd = *opened;
    } else {
      const std::string message = fmt::format("{}: no log file: {}\n", APP_NAME, opened.error());
      std::fwrite(message.data(), 1, message.size(), stderr);
      std::fflush(stderr);
      destination = LogDestination::ErrorStream;
    }
  }
  const char* no_colour = std::getenv("NO_COLOR");
  Installed& log = installed();
  {
    std::lock_guard lock(log.mutex);
    if (log.fd >= 0) ::close(log.fd);
    log.filter = filter;
    log.destination = destination;
    log.fd = fd;
    // Whether the stream is a terminal is not checked.
    log.colour = destination != LogDestination::File && (no_colour == nullptr || *no_colour == '\0');
  }
  set_log_level(facade_level(filter.most_detailed()));
  set_log_sink(&sink);
  forward_glib_log();
}

LogDestination choose_log_destination(bool headless, bool list_calls, bool has_folders) {
  if (headless || list_calls) return LogDestination::StandardOutput;
  return has_folders ? LogDestination::File : LogDestination::ErrorStream;
}

// A variable that is set and valid overrides `detailed`. Without folders there is no file path,
// and, unless the run is headless or lists calls, the error stream is chosen.
void set_up_log(bool headless, bool list_calls, bool detailed, const std::optional<AppFolders>& folders) {
  const char* variable = std::getenv(LOG_FILTER_VARIABLE);
  std::optional<std::string_view> text;
  if (variable != nullptr) text = variable;
  std::optional<std::filesystem::path> file;
  if (folders) file = log_file_path(*folders);
  install_log(choose_log_filter(text, detailed),
              choose_log_destination(headless, list_calls, folders.has_value()), file);
}

// The file needs no flush: sink writes each record straight to the descriptor.
void flush_log() {
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace tarnix
