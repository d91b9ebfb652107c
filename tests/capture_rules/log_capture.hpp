/*
 * Gathers every line handed to the log sink into one process-wide list while a LogCapture lives,
 * so a test can read back what was logged. The constructor clears the list, lowers the level to
 * Debug and installs the sink, and the destructor removes the sink and sets the level to Info. The
 * list and mutex are statics, so overlapping captures share and clear one list.
 */
#pragma once
// Collects the program's log lines during a test.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.hpp"

namespace tarnix::testing {

struct LoggedLine {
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
    set_log_sink(&LogCapture::sink);
  }
  ~LogCapture() {
    set_log_sink(nullptr);
    set_log_level(LogLevel::Info);
  }

  std::vector<LoggedLine> all() const {
    std::lock_guard lock(mutex());
    return lines();
  }
  // The texts logged at `level`.
  std::vector<std::string> at(LogLevel level) const {
    std::vector<std::string> out;
    // all() copies the list under the lock, so filtering runs on that copy without holding the
    // mutex.
    for (const LoggedLine& l : all()) {
      if (l.level == level) out.push_back(l.text);
    }
    return out;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<LoggedLine>& lines() {
    static std::vector<LoggedLine> l;
    return l;
  }
  static void sink(LogLevel level, std::string_view target, std::string_view text) {
    std::lock_guard lock(mutex());
    lines().push_back({level, std::string(target), std::string(text)});
  }
};

}  // namespace tarnix::testing
