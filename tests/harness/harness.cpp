/*
 * Starts, watches and stops the processes of the integration tests' private desktop. spawn finds a
 * program on the PATH, forks and execs it, and can use a second fork so that it runs detached; it
 * then holds the process by a pidfd. Process owns that pidfd and stops through it with SIGTERM,
 * then SIGKILL. Desktop::start makes a temporary folder and points HOME, XDG_RUNTIME_DIR and the
 * PulseAudio client settings into it, then starts Xvfb, openbox and the sound server.
 * Desktop::stop ends them in reverse order and removes the folder. A server reports its address on
 * a pipe passed by descriptor number, and spawn_and_read_line reads it.
 */
#include "tests/harness/harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#ifndef TARNIX_HELPER_DIR
#error "TARNIX_HELPER_DIR names the folder of the test helper"
#endif

namespace tarnix::testing {

namespace {

// The most time allowed for a "ready" line or a server's address line.
constexpr int READY_TIMEOUT_MS = 15000;
// How long stop() waits after SIGTERM before it sends SIGKILL.
constexpr int STOP_GRACE_MS = 5000;

[[noreturn]] void fail(const std::string& text) {
  throw std::runtime_error(text);
}

std::string find_program(const std::string& name) {
  // A name with a slash is used as given. Otherwise each PATH entry is tried, and an empty entry
  // means the current folder: "/usr/bin::/bin" tries "/usr/bin/x", then "./x", then "/bin/x".
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // The test is `<=`, so a trailing colon still gives a last, empty entry: for "a:", start 2
  // equals the size and the name is tried as "./x".
  while (start <= dirs.size()) {
    const std::size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  fail("no program " + name + " on the PATH");
}

// Reads from FD until TEXT has been seen or the time is up; false on end of file or time-out.
bool read_until(int fd, const std::string& text, int timeout_ms, std::string& seen) {
  // The deadline is fixed once, and each poll waits only for what is left, so many small reads
  // cannot stretch the total time.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (seen.find(text) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // seen may hold bytes past TEXT; the callers cut the text where they need it.
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Through syscall(): the glibc declarations of these lack C linkage in C++ on this system.
int pidfd_open(pid_t pid, unsigned flags) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, flags));
}
int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The read end is the standard input of every detached helper; the write end stays in this process alone.
// When the test process ends, however abruptly, the helpers read end-of-file and end too.
int lifeline_read_end() {
  // The static lambda makes the pipe once, on the first detached spawn. The write end is never
  // closed or returned, so it lives as long as this process. O_CLOEXEC keeps that write end out of
  // every exec'd child; if a child held it, the helpers would never read end of file.
  static const int fd = [] {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) fail("cannot make a pipe");
    return fds[0];
  }();
  return fd;
}

// A pidfd becomes readable when its process ends. A timeout of 0 only checks, and -1 waits without
// limit. An interrupted poll is restarted with the full timeout.
bool wait_pidfd(int pidfd, int timeout_ms) {
  pollfd p{pidfd, POLLIN, 0};
  for (;;) {
    const int r = poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

}  // namespace

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), pidfd_(std::exchange(other.pidfd_, -1)), reap_(other.reap_) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The process this object held is stopped before it takes over the other's.
    stop();
    pid_ = std::exchange(other.pid_, 0);
    pidfd_ = std::exchange(other.pidfd_, -1);
    reap_ = other.reap_;
  }
  return *this;
}

Process::~Process() {
  stop();
}

bool Process::running() const {
  // This is false for a default, moved-from or stopped Process as well as for one that has ended.
  return pidfd_ >= 0 && !wait_pidfd(pidfd_, 0);
}

void Process::signal(int sig) const {
  if (pidfd_ >= 0) pidfd_send_signal(pidfd_, sig);
}

void Process::stop() {
  if (pidfd_ < 0) return;
  pidfd_send_signal(pidfd_, SIGTERM);
  if (!wait_pidfd(pidfd_, STOP_GRACE_MS)) {
    pidfd_send_signal(pidfd_, SIGKILL);
    wait_pidfd(pidfd_, -1);
  }
  // Only a direct child is reaped here. A detached process is not this process's child, so waitpid
  // does not apply to it.
  if (reap_) waitpid(pid_, nullptr, 0);
  close(pidfd_);
  // With -1 stored, a second stop() or the destructor returns at once.
  pidfd_ = -1;
}

Process spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  if (argv.empty()) fail("nothing to start");
  const std::string program = find_program(argv[0]);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int out[2] = {-1, -1};
  // Each pipe is made only for the option that needs it; the unused ends stay -1.
  if (options.wait_ready && pipe2(out, O_CLOEXEC) != 0) fail("cannot make a pipe");
  int pid_pipe[2] = {-1, -1};
  if (options.detached && pipe2(pid_pipe, O_CLOEXEC) != 0) fail("cannot make a pipe");
  // Everything the child needs is worked out before fork, so the child does not allocate.
  const char* err_path = options.stderr_file.empty() ? nullptr : options.stderr_file.c_str();
  const int keep = options.keep_fd;
  const int lifeline = options.detached ? lifeline_read_end() : -1;

  const pid_t first = fork();
  if (first < 0) fail("cannot fork");
  if (first == 0) {
    // Only async-signal-safe calls from here to exec.
    sigset_t none;
    sigemptyset(&none);
    // Clears any signal mask inherited from the forking thread, so the new program starts with no
    // signals blocked.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (lifeline >= 0) {
      // dup2 gives the new descriptor no close-on-exec flag, so the helper keeps the lifeline as
      // its stdin even though the pipe was made O_CLOEXEC.
      dup2(lifeline, STDIN_FILENO);
    } else {
      // A direct child ends with the test process, however that ends.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, STDIN_FILENO);
    }
    if (out[1] >= 0) dup2(out[1], STDOUT_FILENO);
    if (err_path) {
      const int e = open(err_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (e >= 0) dup2(e, STDERR_FILENO);
    }
    // Marks every descriptor from 3 up as close-on-exec instead of closing it now, so the pid
    // pipe's write end can still be used until exec.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    // Only keep_fd has its flag cleared, so it is the single extra descriptor that passes through
    // exec.
    if (keep >= 0) fcntl(keep, F_SETFD, 0);
    if (pid_pipe[1] >= 0) {
      // The middle process leaves the test's session. It writes the grandchild's pid and exits, so
      // the grandchild loses its parent and is re-parented away from the test.
      setsid();
      const pid_t second = fork();
      if (second < 0) _exit(126);
      if (second > 0) {
        const ssize_t w = write(pid_pipe[1], &second, sizeof second);
        _exit(w == sizeof second ? 0 : 126);
      }
    }
    execv(program.c_str(), args.data());
    // 127 when exec fails. In the detached case the middle process exits with 126 when it cannot
    // fork or write the pid.
    _exit(127);
  }

  // The parent closes its copy of the write end, so reading the ready line ends with end of file
  // if the child dies.
  if (out[1] >= 0) close(out[1]);
  pid_t pid = first;
  bool reap = true;
  if (options.detached) {
    close(pid_pipe[1]);
    pid_t second = 0;
    const ssize_t n = read(pid_pipe[0], &second, sizeof second);
    close(pid_pipe[0]);
    // The middle process is reaped here, so it does not stay a zombie.
    waitpid(first, nullptr, 0);
    // A short read means the middle process ended without writing a pid: the read got end of file.
    if (n != sizeof second || second <= 0) {
      if (out[0] >= 0) close(out[0]);
      fail("cannot start " + argv[0]);
    }
    pid = second;
    reap = false;
  }
  const int pidfd = pidfd_open(pid, 0);
  if (pidfd < 0) {
    if (out[0] >= 0) close(out[0]);
    fail("cannot watch " + argv[0] + ": " + std::strerror(errno));
  }
  // The Process is built before waiting for "ready", so a throw below stops the process through
  // its destructor.
  Process process(pid, pidfd, reap);
  if (options.wait_ready) {
    std::string seen;
    const bool ready = read_until(out[0], "ready\n", READY_TIMEOUT_MS, seen);
    close(out[0]);
    if (!ready) fail(argv[0] + " did not get ready");
  }
  return process;
}

std::string run(const std::vector<std::string>& argv) {
  const std::string program = find_program(argv.at(0));
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) fail("cannot make a pipe");
  const pid_t pid = fork();
  if (pid < 0) fail("cannot fork");
  if (pid == 0) {
    // Standard output and standard error go into one pipe, so the text on failure holds both.
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    execv(program.c_str(), args.data());
    _exit(127);
  }
  // The parent's write end is closed, so the read loop ends once the child's copies are closed.
  close(out[1]);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal death or a nonzero exit both fail, and the error carries the whole command and its
  // output.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const std::string& a : argv) line += a + " ";
    fail("failed: " + line + "\n" + text);
  }
  return text;
}

std::string helper_path(const std::string& name) {
  return std::string(TARNIX_HELPER_DIR) + "/" + name;
}

Desktop& Desktop::get() {
  static Desktop desktop;
  return desktop;
}

void Desktop::start() {
  char templ[] = "/tmp/tarnix-desktop-XXXXXX";
  if (!mkdtemp(templ)) fail("cannot make the test folder");
  dir_ = templ;
  const std::string home = dir_ + "/home";
  const std::string runtime = dir_ + "/run";
  mkdir(home.c_str(), 0700);
  mkdir(runtime.c_str(), 0700);
  // autospawn = no keeps a client from starting a server of its own. PULSE_CLIENTCONFIG, set
  // below, makes clients read this file.
  std::ofstream(dir_ + "/client.conf") << "autospawn = no\n";
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("PULSE_CLIENTCONFIG", (dir_ + "/client.conf").c_str(), 1);
  // No session bus: nothing may autolaunch one.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_ + "/no-bus").c_str(), 1);
  // X comes first, and the sound server follows with three null outputs, of which "spk" becomes
  // the default.
  start_x();
  sound_.start(sound_server_from_environment(), dir_ + "/sound", runtime,
               {{"spk", "Speakers"}, {"spk2", "Speakers-2"}, {"micsink", "Mic-Feed"}});
  // Set only after the server is up, so clients started later reach this server.
  setenv("PULSE_SERVER", sound_.address().c_str(), 1);
}

// Starts a server that writes one line (its address) to the descriptor named in its argv: make_argv
// gets that descriptor's number. Gives the line without its end.
std::string Desktop::spawn_and_read_line(const std::function<std::vector<std::string>(int)>& make_argv,
                                         const std::string& log_name, Process& process) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) fail("cannot make a pipe");
  SpawnOptions options;
  options.stderr_file = dir_ + "/" + log_name;
  // keep_fd clears close-on-exec in the child for this write end only.
  options.keep_fd = fds[1];
  const std::vector<std::string> argv = make_argv(fds[1]);
  process = spawn(argv, options);
  // With the parent's copy closed, the read below gets end of file if the server dies before it
  // writes.
  close(fds[1]);
  std::string seen;
  const bool ok = read_until(fds[0], "\n", READY_TIMEOUT_MS, seen);
  close(fds[0]);
  if (!ok) fail(argv.front() + " did not start (see " + dir_ + "/" + log_name + ")");
  return seen.substr(0, seen.find('\n'));
}

void Desktop::start_x() {
  // Xvfb writes its display number to the descriptor; the ":" in front makes it a DISPLAY value.
  display_ = ":" + spawn_and_read_line(
                       [](int fd) {
                         return std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fd), "-nolisten",
                                                         "tcp", "-screen", "0", "1280x800x24", "-noreset"};
                       },
                       "xvfb.log", xvfb_);
  setenv("DISPLAY", display_.c_str(), 1);

  SpawnOptions wm;
  wm.stderr_file = dir_ + "/openbox.log";
  openbox_ = spawn({"openbox", "--sm-disable"}, wm);
  // openbox counts as running once the root window's _NET_SUPPORTING_WM_CHECK property holds one
  // window id, which is 4 bytes. Each try opens a new connection through DISPLAY.
  const bool managed = eventually([] {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    bool found = false;
    if (!xcb_connection_has_error(c)) {
      const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
      const char* name = "_NET_SUPPORTING_WM_CHECK";
      auto* a = xcb_intern_atom_reply(
          c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
      if (a && a->atom != XCB_ATOM_NONE) {
        auto* p =
            xcb_get_property_reply(c, xcb_get_property(c, 0, root, a->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
        found = p && xcb_get_property_value_length(p) == 4;
        // The xcb replies are malloc'd, so they are released with free.
        std::free(p);
      }
      std::free(a);
    }
    xcb_disconnect(c);
    return found;
  });
  if (!managed) fail("openbox did not start (see " + dir_ + "/openbox.log)");
}

void Desktop::start_session_bus() {
  bus_address_ = spawn_and_read_line(
      [](int fd) {
        // dbus-daemon prints its address to the descriptor passed in --print-address.
        return std::vector<std::string>{"dbus-daemon", "--config-file=" TARNIX_BUS_CONFIG, "--nofork",
                                        "--nopidfile", "--print-address=" + std::to_string(fd)};
      },
      "bus.log", bus_);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
}

void Desktop::stop() {
  if (bus_.running()) {
    bus_.stop();
    // The address goes back to the path where no bus runs, so later clients do not reach a stopped
    // bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_ + "/no-bus").c_str(), 1);
  }
  // These are stopped in the reverse of their start order. Stopping an empty or already stopped
  // Process does nothing.
  sound_.stop();
  openbox_.stop();
  xvfb_.stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    // Cleared so that a second stop() does not try to remove the folder again.
    dir_.clear();
  }
}

std::string Desktop::pactl(const std::vector<std::string>& args) {
  return sound_.pactl(args);
}

void Desktop::set_default_sink(const std::string& name) {
  sound_.set_default_sink(name);
}

std::uint32_t Desktop::load_module(const std::string& name, const std::string& args) {
  const std::string out = pactl({"load-module", name, args});
  // pactl prints the new module's index; std::stoul throws when the output is not a number.
  return static_cast<std::uint32_t>(std::stoul(out));
}

void Desktop::unload_module(std::uint32_t index) {
  pactl({"unload-module", std::to_string(index)});
}

std::uint32_t Desktop::load_test_mic(const std::string& source_name, const std::string& description) {
  const std::uint32_t index =
      load_module("module-remap-source", "master=micsink.monitor source_name=" + source_name +
                                             " source_properties=device.description=" + description);
  sound_.set_default_source(source_name);
  return index;
}

Process Desktop::helper(const std::string& name, const std::vector<std::string>& args, bool detached) {
  std::vector<std::string> argv{helper_path(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions options;
  // Helpers run detached by default, and each one must print "ready" within 15 s.
  options.detached = detached;
  options.wait_ready = true;
  return spawn(argv, options);
}

}  // namespace tarnix::testing
