#pragma once
// Keeps the log lines written while it lives, for tests that check what was said.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace tarnix::testing {

struct LogLine {
  LogLevel level;
  std::string target;
  std::string text;
};

class LogCapture {
 public:
  LogCapture() {
    std::lock_guard lock(mutex());
    lines().clear();
    set_log_level(LogLevel::Debug);
    set_log_sink(&LogCapture::keep);
  }
  ~LogCapture() {
    set_log_sink(nullptr);
    set_log_level(LogLevel::Info);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> all() const {
    std::lock_guard lock(mutex());
    return lines();
  }
  // "LEVEL text" of every line at info level or above, in order.
  std::vector<std::string> said() const {
    std::vector<std::string> out;
    for (const LogLine& l : all()) {
      if (l.level <= LogLevel::Info) out.push_back(std::string(log_level_name(l.level)) + " " + l.text);
    }
    return out;
  }
  // The texts logged at `level`.
  std::vector<std::string> at(LogLevel level) const {
    std::vector<std::string> out;
    for (const LogLine& l : all()) {
      if (l.level == level) out.push_back(l.text);
    }
    return out;
  }
  bool contains(const std::string& text) const {
    for (const LogLine& l : all()) {
      if (l.text.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<LogLine>& lines() {
    static std::vector<LogLine> v;
    return v;
  }
  static void keep(LogLevel level, std::string_view target, std::string_view text) {
    std::lock_guard lock(mutex());
    lines().push_back({level, std::string(target), std::string(text)});
  }
};

}  // namespace tarnix::testing
