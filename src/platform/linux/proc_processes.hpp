#pragma once
// Processes from /proc: parent links from stat, names from the executable's link (falling back to the
// first argument, then to the kernel's short name), start times in clock ticks since boot.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/call_sources.hpp"

namespace tarnix {

class ProcProcesses final : public ProcessSource {
 public:
  // `root` is the proc file system's folder; tests point it at a made-up tree.
  explicit ProcProcesses(std::string root = "/proc") : root_(std::move(root)) {}

  Result<ProcessSnapshot> snapshot() override;
  std::optional<std::string> image_name(std::uint32_t pid) override;
  std::optional<std::uint64_t> creation_time(std::uint32_t pid) override;
  std::uint32_t own_pid() override;

 private:
  std::string root_;
};

// The parts of one /proc/<pid>/stat line that matter here.
struct ProcStat {
  std::string comm;
  std::uint32_t parent = 0;
  std::uint64_t start_time = 0;
};

// Reads a stat line; the name may hold spaces and parentheses, so the fields are read after the last ')'.
std::optional<ProcStat> parse_proc_stat(std::string_view line);

// The whole of a small file of /proc; none when it cannot be read, as when its process ends meanwhile
// (the read then fails: a file stream would throw from its buffer, whatever its exception mask).
std::optional<std::string> read_proc_file(const std::string& path);

}  // namespace tarnix
