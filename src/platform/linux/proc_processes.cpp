/*
 * Reads processes from a /proc tree whose root folder is set at construction: each numeric entry
 * is one process, its stat line gives parent, flags and start time, its exe link, cmdline or stat
 * name gives the executable's name, and its status file gives namespace ids and the real user id.
 * Snapshots, single lookups and stream-owner resolution all use the same readers, and a process
 * that ends while being read is left out. Resolving a stream's owner reads the claimed id alone
 * first and scans the whole tree only when that process does not settle it.
 */
#include "platform/linux/proc_processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <iterator>
#include <sstream>

#include "base/unique_fd.hpp"
#include "platform/linux/text.hpp"

namespace tarnix {
namespace {

// Accepts only text that is wholly a decimal number: "12" gives 12, while "", "12a", "-1" or a
// value past 64 bits give none, which is how folder entries such as "self" are skipped.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The part after the last slash, or all of it without one: "/usr/bin/app" gives "app", and a path
// ending in "/" gives an empty name, which callers treat as no name.
std::string base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string pid_dir(const std::string& root, std::uint32_t pid) {
  return root + "/" + std::to_string(pid);
}

// The executable's file name: the link's target (without the kernel's " (deleted)" mark), else the
// first argument's file name, else the kernel's 15-byte name.
std::optional<std::string> exe_name(const std::string& dir, const std::optional<ProcStat>& stat) {
  // A result of sizeof buf may mean the target was cut short, so only shorter results are used; an
  // unreadable link falls through to cmdline.
  char buf[4096];
  const ssize_t n = readlink((dir + "/exe").c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) {
    std::string_view target(buf, static_cast<std::size_t>(n));
    constexpr std::string_view DELETED = " (deleted)";
    if (target.ends_with(DELETED)) target.remove_suffix(DELETED.size());
    std::string name = base_name(target);
    if (!name.empty()) return linux_text::valid_utf8(name);
  }
  // Arguments are separated by NUL bytes, so the first one ends at the first NUL; an empty cmdline
  // falls through to the stat name.
  if (auto cmdline = read_proc_file(dir + "/cmdline"); cmdline && !cmdline->empty()) {
    const std::string first = cmdline->substr(0, cmdline->find('\0'));
    std::string name = base_name(first);
    if (!name.empty()) return linux_text::valid_utf8(name);
  }
  if (stat && !stat->comm.empty()) return linux_text::valid_utf8(stat->comm);
  return std::nullopt;
}

std::optional<ProcStat> read_stat(const std::string& dir) {
  const auto line = read_proc_file(dir + "/stat");
  if (!line) return std::nullopt;
  return parse_proc_stat(*line);
}

// The kernel's mark of its own threads in the stat flags.
constexpr std::uint32_t PF_KTHREAD = 0x00200000;

// None only when stat or the name cannot be read; an unreadable status file still yields an
// identity, with empty ns_pids and no uid, which runs_program never matches and
// in_nested_namespace treats as this namespace.
std::optional<ProcIdentity> read_identity(const std::string& dir, std::uint32_t pid) {
  const auto stat = read_stat(dir);
  if (!stat) return std::nullopt;
  auto name = exe_name(dir, stat);
  if (!name) return std::nullopt;
  ProcIdentity out;
  out.pid = pid;
  out.exe = std::move(*name);
  out.kernel_thread = (stat->flags & PF_KTHREAD) != 0;
  if (const auto status = read_proc_file(dir + "/status")) {
    if (auto ids = parse_ns_pids(*status)) out.ns_pids = std::move(*ids);
    out.uid = parse_real_uid(*status);
  }
  return out;
}

// One id means this namespace; an empty list counts as this namespace too.
bool in_nested_namespace(const ProcIdentity& p) {
  return p.ns_pids.size() > 1;
}

// A process of `user` that runs the program: the real id, which a set-user-id program keeps.
bool runs_program(const ProcIdentity& p, std::string_view binary, std::uint32_t user) {
  return !p.kernel_thread && p.exe == binary && p.uid == user;
}

// The rest of a status file's line that begins with `key` (the colon included); none without that line.
std::optional<std::string_view> status_line(std::string_view status, std::string_view key) {
  // Steps from line start to line start, so the key matches only at the start of a line, never
  // inside another line's value.
  std::size_t at = 0;
  while (at < status.size() && status.substr(at, key.size()) != key) {
    const std::size_t next = status.find('\n', at);
    if (next == std::string_view::npos) return std::nullopt;
    at = next + 1;
  }
  // A status ending in a newline with no matching line leaves `at` at the end.
  if (at >= status.size()) return std::nullopt;
  const std::string_view line = status.substr(at + key.size());
  return line.substr(0, line.find('\n'));
}

// Calls `visit` with the folder and id of every process under `root`; false when the folder cannot be read.
bool for_each_process(const std::string& root,
                      const std::function<void(const std::string&, std::uint32_t)>& visit) {
  DIR* d = opendir(root.c_str());
  if (!d) return false;
  while (const dirent* e = readdir(d)) {
    const auto pid = parse_number(e->d_name);
    // Zero and ids past 32 bits are not taken as process ids.
    if (!pid || *pid == 0 || *pid > UINT32_MAX) continue;
    visit(root + "/" + e->d_name, static_cast<std::uint32_t>(*pid));
  }
  closedir(d);
  return true;
}

}  // namespace

std::optional<std::string> read_proc_file(const std::string& path) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Reads to the end in pieces, retrying on interrupts; an error midway gives none rather than
  // partial text.
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<ProcStat> parse_proc_stat(std::string_view line) {
  // Example: "42 (my (app)) S 7 ..." gives comm "my (app)", since the name runs to the last ')'.
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat out;
  out.comm = std::string(line.substr(open + 1, close - open - 1));
  // Fields from the third (state) on, separated by single spaces.
  std::string_view rest = line.substr(close + 1);
  // Starts at 2 so the first token after ')' counts as field 3: field 4 is the parent, 9 the flags
  // and 22 the start time; the loop stops at 22, so later fields are never read.
  std::size_t field = 2;
  std::optional<std::uint64_t> parent, flags, start;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) break;
    const std::size_t end = rest.find_first_of(" \n");
    const std::string_view value = rest.substr(0, end);
    ++field;
    if (field == 4) parent = parse_number(value);
    if (field == 9) flags = parse_number(value);
    if (field == 22) {
      start = parse_number(value);
      break;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // A line that ends before field 22, or holds a non-number or an out-of-range value in one of
  // these fields, is rejected as a whole.
  if (!parent || *parent > UINT32_MAX || !flags || *flags > UINT32_MAX || !start) return std::nullopt;
  out.parent = static_cast<std::uint32_t>(*parent);
  out.flags = static_cast<std::uint32_t>(*flags);
  out.start_time = *start;
  return out;
}

std::optional<std::vector<std::uint32_t>> parse_ns_pids(std::string_view status) {
  const auto found = status_line(status, "NSpid:");
  if (!found) return std::nullopt;
  std::string_view line = *found;
  // "NSpid:\t4321\t2" gives {4321, 2}: 4321 in this /proc, 2 inside the innermost namespace; one
  // zero or non-number id makes the whole line malformed.
  std::vector<std::uint32_t> ids;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = std::min(line.find_first_of(" \t"), line.size());
    const auto id = parse_number(line.substr(0, end));
    if (!id || *id == 0 || *id > UINT32_MAX) return std::nullopt;
    ids.push_back(static_cast<std::uint32_t>(*id));
    line.remove_prefix(end);
  }
  if (ids.empty()) return std::nullopt;
  return ids;
}

std::optional<std::uint32_t> parse_real_uid(std::string_view status) {
  const auto found = status_line(status, "Uid:");
  if (!found) return std::nullopt;
  std::string_view line = *found;
  // "Uid:\t1000\t1000\t1000\t1000" gives 1000, the first of the ids; 0 is accepted.
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return std::nullopt;
  line.remove_prefix(start);
  const auto id = parse_number(line.substr(0, std::min(line.find_first_of(" \t"), line.size())));
  if (!id || *id > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*id);
}

std::uint32_t owner_of_claim(std::span<const ProcIdentity> processes, std::uint32_t claimed,
                             std::string_view binary, std::uint32_t user) {
  // With no program name there is nothing to match, so the claim stands.
  if (binary.empty()) return claimed;
  const ProcIdentity* found = nullptr;
  std::size_t matches = 0;
  for (const ProcIdentity& p : processes) {
    // A process of this namespace with the claimed id settles it when it runs the program;
    // otherwise it is skipped and the search goes on among nested ones.
    if (p.pid == claimed && !in_nested_namespace(p)) {
      if (runs_program(p, binary, user)) return claimed;
      continue;
    }
    // Example: an app claims 2; here 2 is a kernel thread, skipped above, and the user's process
    // with NSpid "4321 2" running that program is the one match, so 4321 is returned.
    if (in_nested_namespace(p) && p.ns_pids.back() == claimed && runs_program(p, binary, user)) {
      found = &p;
      ++matches;
    }
  }
  // `found` is set whenever `matches` is nonzero, so it is read only after exactly one match; two
  // sandboxes sharing an inner id leave the claim unchanged.
  return matches == 1 ? found->pid : claimed;
}

Result<ProcessSnapshot> ProcProcesses::snapshot() {
  ProcessSnapshot out;
  // Entries whose stat or name cannot be read are dropped; the map is keyed by this /proc's ids.
  const bool listed = for_each_process(root_, [&out](const std::string& dir, std::uint32_t pid) {
    // A process that ends while it is read is left out.
    const auto stat = read_stat(dir);
    if (!stat) return;
    auto name = exe_name(dir, stat);
    if (!name) return;
    out[pid] = ProcessEntry{std::move(*name), stat->parent};
  });
  // errno is the one opendir left, the only failure for_each_process reports.
  if (!listed) return Error(std::strerror(errno)).context("could not list the processes");
  return out;
}

std::optional<std::string> ProcProcesses::image_name(std::uint32_t pid) {
  const std::string dir = pid_dir(root_, pid);
  // An unreadable stat still lets the exe link or cmdline name the process; only the stat-name
  // fallback is lost.
  return exe_name(dir, read_stat(dir));
}

std::optional<std::uint64_t> ProcProcesses::creation_time(std::uint32_t pid) {
  const auto stat = read_stat(pid_dir(root_, pid));
  if (!stat) return std::nullopt;
  return stat->start_time;
}

std::uint32_t ProcProcesses::own_pid() {
  return static_cast<std::uint32_t>(getpid());
}

std::uint32_t ProcProcesses::stream_owner(std::uint32_t claimed, const std::optional<std::string>& binary) {
  if (!binary || binary->empty()) return claimed;
  // The real user id of this program, compared by runs_program with each process's real uid.
  const std::uint32_t user = getuid();
  // Most streams come from programs of this namespace: one process read says so.
  if (const auto self = read_identity(pid_dir(root_, claimed), claimed);
      self && !in_nested_namespace(*self) && runs_program(*self, *binary, user)) {
    return claimed;
  }
  std::vector<ProcIdentity> all;
  // An unreadable /proc leaves the list empty, and owner_of_claim then keeps the claim.
  for_each_process(root_, [&all](const std::string& dir, std::uint32_t pid) {
    if (auto identity = read_identity(dir, pid)) all.push_back(std::move(*identity));
  });
  return owner_of_claim(all, claimed, *binary, user);
}

}  // namespace tarnix
