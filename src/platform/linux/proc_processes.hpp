#pragma once
// Processes from /proc: parent links from stat, names from the executable's link (falling back to the
// first argument, then to the kernel's short name), start times in clock ticks since boot.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

  // The process that owns a sound stream whose client claims the process id `claimed` and names its
  // program `binary` (owner_of_claim over this /proc, among this process's user's processes). The claimed
  // process is read first; the whole /proc only when it is not that program in this pid namespace.
  std::uint32_t stream_owner(std::uint32_t claimed, const std::optional<std::string>& binary);

 private:
  std::string root_;
};

// The parts of one /proc/<pid>/stat line that matter here.
struct ProcStat {
  std::string comm;
  std::uint32_t parent = 0;
  std::uint32_t flags = 0;
  std::uint64_t start_time = 0;
};

// Reads a stat line; the name may hold spaces and parentheses, so the fields are read after the last ')'.
std::optional<ProcStat> parse_proc_stat(std::string_view line);

// A process as it tells a sound stream's owner apart.
struct ProcIdentity {
  std::uint32_t pid = 0;  // in the pid namespace of this /proc
  std::string exe;        // the executable's file name, as the process snapshot names it
  // Its ids from the pid namespace of this /proc inwards (the NSpid line): one id for a process of this
  // namespace, the last one being the id the process knows itself by. Empty when the kernel does not say.
  std::vector<std::uint32_t> ns_pids;
  bool kernel_thread = false;
  std::optional<std::uint32_t> uid;  // the real user id; none when the kernel does not say
};

// The ids of a status file's NSpid line; none when the line is missing or malformed.
std::optional<std::vector<std::uint32_t>> parse_ns_pids(std::string_view status);
// The real user id, the first of a status file's Uid line; none when the line is missing or malformed.
std::optional<std::uint32_t> parse_real_uid(std::string_view status);

// A sound stream carries the process id its client claims and the client's program name. A sandboxed app
// (Flatpak) lives in a pid namespace of its own and claims the id it has there (often 1 or 2), which is
// another process here (a kernel thread, the init system). So the claim is taken as it is only when the
// process with that id here is that program, in this namespace, and no kernel thread. Otherwise the owner
// is the process of a nested namespace whose own (innermost) id is the claimed one and whose executable
// is the named program, when exactly one process is that; when none or several are, the claim stays as
// it is (and names a process that is no call app, or none at all). The sound server is the user's own,
// so only processes whose real user id is `user` count: another user's sandbox, whose ids start at 1
// too, hides nothing.
std::uint32_t owner_of_claim(std::span<const ProcIdentity> processes, std::uint32_t claimed,
                             std::string_view binary, std::uint32_t user);

// The whole of a small file of /proc; none when it cannot be read, as when its process ends meanwhile
// (the read then fails: a file stream would throw from its buffer, whatever its exception mask).
std::optional<std::string> read_proc_file(const std::string& path);

}  // namespace tarnix
