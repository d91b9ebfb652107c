#include "platform/open_link.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "base/own_environment.hpp"
#include "base/unique_fd.hpp"

namespace tarnix {
namespace {

// What the processes between this program and the opener tell it, each as one record on a pipe.
enum class Word : int { CannotFork = 1, CannotRun = 2, Ended = 3 };
using Record = std::array<int, 2>;

void tell(int fd, Word word, int value) {
  const Record r{static_cast<int>(word), value};
  // A short or failed write leaves the program with no word: it says so.
  [[maybe_unused]] const ssize_t n = write(fd, r.data(), sizeof r);
}

// The opener's path on PATH, found before forking: a forked copy of this many-threaded program may only
// make the simplest system calls.
std::optional<std::string> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

// Closes the descriptors from `low` to `high` (-1: to the last one).
void close_all_in(int low, int high) {
  const unsigned last = high < 0 ? ~0U : static_cast<unsigned>(high);
  if (close_range(static_cast<unsigned>(low), last, 0) == 0) return;
  // A kernel older than close_range: each one that can exist.
  rlimit limit{};
  const int end = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                      ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20))
                      : 1 << 16;
  for (int fd = low; fd < end && (high < 0 || fd <= high); ++fd) close(fd);
}

// Closes every descriptor from `first` on but `keep`. Safe after a fork: system calls only.
void close_from(int first, int keep) {
  if (keep >= first) {
    if (keep > first) close_all_in(first, keep - 1);
    close_all_in(keep + 1, -1);
  } else {
    close_all_in(first, -1);
  }
}

// The first process: a session of its own, then the waiter, then gone, so that the waiter and the
// opener (and the browser it starts) are nobody's children here. Only calls safe after a fork.
//
// The waiter never runs another program, so it would keep every descriptor of this program, close-on-exec
// or not, for as long as the browser stays open: the server's connection, the log, the single-instance
// lock, other openers' pipes. It keeps only its pipe, and this program's signal handlers (which would quit
// this program from the waiter) are not its own.
[[noreturn]] void run_first(int word_fd, const char* program, char* const* argv, char* const* envp) {
  close_from(3, word_fd);
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
    sigaction(signal_number, &standard, nullptr);
  setsid();
  const pid_t waiter = fork();
  if (waiter < 0) {
    tell(word_fd, Word::CannotFork, errno);
    _exit(1);
  }
  if (waiter > 0) _exit(0);
  // The waiter: runs the opener and tells how it ended.
  const pid_t opener = fork();
  if (opener < 0) {
    tell(word_fd, Word::CannotFork, errno);
    _exit(1);
  }
  if (opener == 0) {
    // The opener starts with no signal blocked, whatever the thread that asked had blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program, argv, envp);
    tell(word_fd, Word::CannotRun, errno);
    _exit(127);
  }
  int status = 0;
  while (waitpid(opener, &status, 0) < 0) {
    if (errno != EINTR) _exit(1);
  }
  tell(word_fd, Word::Ended, status);
  _exit(0);
}

}  // namespace

Status open_in_default_browser(const std::string& address) {
  if (address.empty() || address.front() == '-') return Error("not a web address");
  const std::optional<std::string> program = find_on_path("xdg-open");
  if (!program) return Error(std::strerror(ENOENT));
  std::string name = "xdg-open";
  std::vector<char*> argv = {name.data(), const_cast<char*>(address.c_str()), nullptr};
  // The user's environment: the browser gets none of the settings this program made for itself.
  std::vector<std::string> env = environment_for_children();
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Error(std::strerror(errno));
  UniqueFd words(fds[0]);
  UniqueFd word_end(fds[1]);
  const pid_t first = fork();
  if (first < 0) return Error(std::strerror(errno));
  if (first == 0) run_first(word_end.get(), program->c_str(), argv.data(), envp.data());
  word_end.reset();
  while (waitpid(first, nullptr, 0) < 0) {
    if (errno != EINTR) break;
  }

  // Until every process that holds the pipe is gone: the waiter once the opener has ended.
  std::vector<Record> told;
  Record r{};
  std::size_t have = 0;
  for (;;) {
    const ssize_t n = read(words.get(), reinterpret_cast<char*>(r.data()) + have, sizeof r - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    if (have == sizeof r) {
      told.push_back(r);
      have = 0;
    }
  }
  for (const Record& t : told) {
    if (t[0] == static_cast<int>(Word::CannotFork) || t[0] == static_cast<int>(Word::CannotRun)) {
      return Error(std::strerror(t[1]));
    }
  }
  for (const Record& t : told) {
    if (t[0] != static_cast<int>(Word::Ended)) continue;
    const int status = t[1];
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return Error("xdg-open ended with status " +
                   std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    }
    return Ok{};
  }
  return Error("the opener ended without a word");
}

}  // namespace tarnix
