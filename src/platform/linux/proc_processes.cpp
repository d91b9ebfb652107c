#include "platform/linux/proc_processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>

#include "base/unique_fd.hpp"
#include "platform/linux/text.hpp"

namespace tarnix {
namespace {

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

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
  char buf[4096];
  const ssize_t n = readlink((dir + "/exe").c_str(), buf, sizeof buf);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) {
    std::string_view target(buf, static_cast<std::size_t>(n));
    constexpr std::string_view DELETED = " (deleted)";
    if (target.ends_with(DELETED)) target.remove_suffix(DELETED.size());
    std::string name = base_name(target);
    if (!name.empty()) return linux_text::valid_utf8(name);
  }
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

}  // namespace

std::optional<std::string> read_proc_file(const std::string& path) {
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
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
  const std::size_t open = line.find('(');
  const std::size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcStat out;
  out.comm = std::string(line.substr(open + 1, close - open - 1));
  // Fields from the third (state) on, separated by single spaces.
  std::string_view rest = line.substr(close + 1);
  std::size_t field = 2;
  std::optional<std::uint64_t> parent, start;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) break;
    const std::size_t end = rest.find_first_of(" \n");
    const std::string_view value = rest.substr(0, end);
    ++field;
    if (field == 4) parent = parse_number(value);
    if (field == 22) {
      start = parse_number(value);
      break;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  if (!parent || *parent > UINT32_MAX || !start) return std::nullopt;
  out.parent = static_cast<std::uint32_t>(*parent);
  out.start_time = *start;
  return out;
}

Result<ProcessSnapshot> ProcProcesses::snapshot() {
  DIR* d = opendir(root_.c_str());
  if (!d) return Error(std::strerror(errno)).context("could not list the processes");
  ProcessSnapshot out;
  while (const dirent* e = readdir(d)) {
    const auto pid = parse_number(e->d_name);
    if (!pid || *pid == 0 || *pid > UINT32_MAX) continue;
    const std::string dir = root_ + "/" + e->d_name;
    // A process that ends while it is read is left out.
    const auto stat = read_stat(dir);
    if (!stat) continue;
    auto name = exe_name(dir, stat);
    if (!name) continue;
    out[static_cast<std::uint32_t>(*pid)] = ProcessEntry{std::move(*name), stat->parent};
  }
  closedir(d);
  return out;
}

std::optional<std::string> ProcProcesses::image_name(std::uint32_t pid) {
  const std::string dir = pid_dir(root_, pid);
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

}  // namespace tarnix
