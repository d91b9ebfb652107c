/*
 * Keeps the sink and the level in atomics, so any thread can log while another changes either.
 * Each line is checked against the level, sent to the installed sink, or else formatted onto
 * standard error with the caller's thread name.
 */
#include "base/log.hpp"

#include <atomic>
#include <cstdio>
#include <string>

#include "base/thread.hpp"

namespace tarnix {
namespace {

// A null sink means the standard-error sink.
std::atomic<LogSink> g_sink{nullptr};
std::atomic<int> g_level{static_cast<int>(LogLevel::Info)};

}  // namespace

void set_log_sink(LogSink sink) {
  g_sink.store(sink);
}

void set_log_level(LogLevel most_detailed) {
  g_level.store(static_cast<int>(most_detailed));
}

bool log_enabled(LogLevel level) {
  // Compares by enum order: with the level at Info (2), Warn (1) passes and Debug (3) is dropped.
  return static_cast<int>(level) <= g_level.load(std::memory_order_relaxed);
}

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Debug:
      return "DEBUG";
  }
  // Reached only for a value outside the four named levels.
  return "?";
}

void log_to_stderr(LogLevel level, std::string_view target, std::string_view text) {
  const std::string& thread = current_thread_name();
  std::string line = fmt::format("{:<5} {}", log_level_name(level), target);
  if (!thread.empty()) line += fmt::format(" [{}]", thread);
  line += ": ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void log_write(LogLevel level, std::string_view target, std::string_view text) {
  if (!log_enabled(level)) return;
  // Loaded once, so a sink swapped meanwhile is not read twice for one line.
  LogSink sink = g_sink.load();
  (sink ? sink : log_to_stderr)(level, target, text);
}

}  // namespace tarnix
