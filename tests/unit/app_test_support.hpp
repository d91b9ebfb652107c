/*
 * TempFolder owns a fresh directory under the system temp folder for one test and deletes it with
 * its contents on destruction; read_file and write_file move raw bytes. LogCapture installs a sink
 * at Debug level that appends formatted lines to one process-wide list under a mutex. It restores
 * no sink and Info level when destroyed, so two captures would share the list and the first
 * destroyed would detach both.
 */
#pragma once
// Helpers of the app's configuration tests: a temporary folder removed at the end, and the log lines
// written meanwhile.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace tarnix::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnix-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, hence the mutable string.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    // Errors are ignored so the destructor never throws.
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Keeps every log line ("LEVEL target: text") while it lives.
class LogCapture {
 public:
  LogCapture() {
    std::lock_guard lock(mutex());
    lines().clear();
    set_log_sink(&keep);
    set_log_level(LogLevel::Debug);
  }
  ~LogCapture() {
    set_log_sink(nullptr);
    set_log_level(LogLevel::Info);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex());
    // Leaves the list empty, so each call returns only the lines since the previous one.
    return std::exchange(lines(), {});
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void keep(LogLevel level, std::string_view target, std::string_view text) {
    std::lock_guard lock(mutex());
    lines().push_back(fmt::format("{} {}: {}", log_level_name(level), target, text));
  }
};

}  // namespace tarnix::testing
