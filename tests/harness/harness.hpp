#pragma once
// The private desktop of the integration tests: a sound server with null sinks and a controllable
// microphone (PulseAudio, or PipeWire with WirePlumber and its PulseAudio service: the test run chooses), an
// Xvfb X server and the openbox window manager, all with their own HOME and XDG_RUNTIME_DIR in a fresh
// temporary folder. Everything started here is stopped by its pid (a pidfd), never by name.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarnix::testing {

// One process started by the harness. Stopping sends SIGTERM, then SIGKILL after a grace period, and
// waits for the end; the destructor stops a process still running.
class Process {
 public:
  Process() = default;
  Process(pid_t pid, int pidfd, bool reap) : pid_(pid), pidfd_(pidfd), reap_(reap) {}
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  bool running() const;
  // Sends `sig` to the process while it runs (through its pidfd, so never to a later process of the same
  // pid).
  void signal(int sig) const;
  void stop();

 private:
  pid_t pid_ = 0;
  int pidfd_ = -1;
  bool reap_ = false;  // our own child: waitpid after it ends
};

struct SpawnOptions {
  // Detached: the process is re-parented away from the test (double fork), so it is no descendant of
  // the test process, as an app started by the user would be.
  bool detached = false;
  // Wait for the line "ready" on its standard output (the helper's handshake).
  bool wait_ready = false;
  // Standard error goes here when set (appended), else to the test's.
  std::string stderr_file;
  // Extra file descriptor inherited by the child (e.g. Xvfb's -displayfd).
  int keep_fd = -1;
};

// Starts argv[0] (a path) with argv; throws std::runtime_error when it cannot start or is not ready
// within 15 s.
Process spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Runs a command to its end and gives its standard output and error; throws when it fails.
std::string run(const std::vector<std::string>& argv);

// The path of the test helper's hard link NAME ("zoom", "chrome", "other", "fakecall", ...).
std::string helper_path(const std::string& name);

enum class SoundServerKind { PulseAudio, PipeWire };

// The kind named by TARNIX_TEST_SOUND_SERVER: "pulseaudio" (also when unset) or "pipewire". Any other value
// throws: a test run never falls back to another server than the one it was registered for.
SoundServerKind sound_server_from_environment();

// A sound server of the tests' own, of either kind the program meets on Linux. Clients reach both the
// same way, through libpulse at address().
class SoundServer {
 public:
  struct Output {
    std::string name;
    std::string description;
  };

  SoundServer() = default;
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;
  ~SoundServer() { stop(); }

  // Starts the server with the null outputs named (48 kHz stereo, each with its monitor) and makes the
  // first one the default output; returns once the server answers and reports that default. Logs go to
  // `dir`; `runtime` is the servers' XDG_RUNTIME_DIR (PipeWire keeps its own socket there) and the clients'
  // socket is `runtime`/pulse/native. PipeWire's processes run with an environment of their own (HOME and
  // XDG folders under `dir`, a private session bus for WirePlumber, no system bus) and see no device of the
  // machine: no sound card, camera or Bluetooth. Throws when the server does not come up.
  void start(SoundServerKind kind, const std::string& dir, const std::string& runtime,
             const std::vector<Output>& outputs);
  // Stops every process it started, by pid, the last started first. The server can be started again.
  void stop();

  SoundServerKind kind() const { return kind_; }
  // The clients' address, "unix:…/pulse/native".
  const std::string& address() const { return address_; }

  // pactl against this server.
  std::string pactl(const std::vector<std::string>& args) const;
  // Sets the default output or input and waits until the server reports it: WirePlumber applies a default
  // a moment after it was asked.
  void set_default_sink(const std::string& name) const;
  void set_default_source(const std::string& name) const;

 private:
  void start_pulseaudio(const std::string& socket);
  void start_pipewire();
  void set_default(const std::string& which, const std::string& name) const;

  SoundServerKind kind_ = SoundServerKind::PulseAudio;
  std::string dir_;
  std::string runtime_;
  std::string address_;
  std::vector<Process> processes_;  // in the order started
};

class Desktop {
 public:
  // The running desktop; started by DesktopEnvironment.
  static Desktop& get();

  void start();
  void stop();

  const std::string& dir() const { return dir_; }
  const std::string& pulse_server() const { return sound_.address(); }
  const std::string& display() const { return display_; }
  // Which sound server runs: TARNIX_TEST_SOUND_SERVER when the desktop started.
  SoundServerKind sound_server() const { return sound_.kind(); }

  // pactl against the private server.
  std::string pactl(const std::vector<std::string>& args);
  std::uint32_t load_module(const std::string& name, const std::string& args);
  void unload_module(std::uint32_t index);
  // The default output, once the server reports it ("spk" when the desktop starts).
  void set_default_sink(const std::string& name);

  // The test microphone: a remapped source "testmic" described as "Test-Mic" over the monitor of the
  // null sink "micsink" (tones played into micsink come out of it). Made the default source.
  std::uint32_t load_test_mic(const std::string& source_name = "testmic",
                              const std::string& description = "Test-Mic");

  // A private D-Bus session bus (dbus-daemon), exported as DBUS_SESSION_BUS_ADDRESS until stop(). Not
  // started by start(): the capture tests run without a bus.
  void start_session_bus();
  const std::string& bus_address() const { return bus_address_; }
  // The bus's dbus-daemon, for tests that stop (SIGSTOP) and continue it.
  const Process& session_bus() const { return bus_; }

  // Starts the helper under NAME with ARGS and waits for its "ready".
  Process helper(const std::string& name, const std::vector<std::string>& args, bool detached = true);

 private:
  void start_x();
  std::string spawn_and_read_line(const std::function<std::vector<std::string>(int)>& make_argv,
                                  const std::string& log_name, Process& process);

  std::string dir_;
  std::string display_;
  std::string bus_address_;
  Process bus_;
  Process xvfb_;
  Process openbox_;
  SoundServer sound_;
};

// A GoogleTest environment that starts the desktop before the first test and stops it after the last.
class DesktopEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { Desktop::get().start(); }
  void TearDown() override { Desktop::get().stop(); }
};

// Repeats PRED until it holds or TIMEOUT has passed; true when it held. For conditions that another
// process makes true in its own time (a stream appearing in the server, a window being managed).
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tarnix::testing
