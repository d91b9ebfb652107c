// The tests' own sound servers: PulseAudio, or PipeWire with WirePlumber and its PulseAudio service.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "tests/harness/harness.hpp"

#ifndef TARNIX_BUS_CONFIG
#error "TARNIX_BUS_CONFIG names the private session bus's configuration"
#endif

namespace tarnix::testing {

namespace {

using namespace std::chrono_literals;

constexpr auto START_LIMIT = 15s;

[[noreturn]] void fail(const std::string& text) {
  throw std::runtime_error(text);
}

void make_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot make " + path);
}

bool exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// WirePlumber's own settings for the tests' PipeWire: it looks at no device of the machine (a desktop's
// sound cards, cameras and Bluetooth stay with the desktop's own sound server, and a bare server has
// none), so the tests' outputs and microphones are the only ones; and it remembers nothing of one test
// into the next (it would put a new stream where the user last moved one of the same app, and every
// helper is one app to it). Everything else is as Debian ships it.
void write_wireplumber_settings(const std::string& config_home) {
  make_dir(config_home + "/wireplumber");
  make_dir(config_home + "/wireplumber/main.lua.d");
  make_dir(config_home + "/wireplumber/bluetooth.lua.d");
  std::ofstream(config_home + "/wireplumber/main.lua.d/51-private-tests.lua")
      << "alsa_monitor.enabled = false\n"
         "v4l2_monitor.enabled = false\n"
         "libcamera_monitor.enabled = false\n"
         "stream_defaults.enabled = false\n";
  std::ofstream(config_home + "/wireplumber/bluetooth.lua.d/51-private-tests.lua")
      << "bluez_monitor.enabled = false\n";
}

}  // namespace

SoundServerKind sound_server_from_environment() {
  const char* name = std::getenv("TARNIX_TEST_SOUND_SERVER");
  if (!name || std::string(name) == "pulseaudio") return SoundServerKind::PulseAudio;
  if (std::string(name) == "pipewire") return SoundServerKind::PipeWire;
  fail(std::string("TARNIX_TEST_SOUND_SERVER is ") + name + ": it takes pulseaudio or pipewire");
}

void SoundServer::start(SoundServerKind kind, const std::string& dir, const std::string& runtime,
                        const std::vector<Output>& outputs) {
  stop();
  kind_ = kind;
  dir_ = dir;
  runtime_ = runtime;
  make_dir(dir_);
  make_dir(runtime_);
  make_dir(runtime_ + "/pulse");
  const std::string socket = runtime_ + "/pulse/native";
  address_ = "unix:" + socket;
  if (kind_ == SoundServerKind::PipeWire) {
    start_pipewire();
  } else {
    start_pulseaudio(socket);
  }
  for (const Output& out : outputs) {
    pactl({"load-module", "module-null-sink", "sink_name=" + out.name, "rate=48000", "channels=2",
           "sink_properties=device.description=" + out.description});
  }
  if (!outputs.empty()) set_default_sink(outputs.front().name);
}

void SoundServer::start_pulseaudio(const std::string& socket) {
  SpawnOptions options;
  options.stderr_file = dir_ + "/pulse.log";
  processes_.push_back(
      spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "--realtime=no", "--high-priority=no", "--log-target=stderr", "--log-level=error", "-L",
             "module-native-protocol-unix auth-anonymous=1 socket=" + socket},
            options));
  const bool up = eventually(
      [&] {
        try {
          pactl({"info"});
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      START_LIMIT);
  if (!up) fail("PulseAudio did not start (see " + dir_ + "/pulse.log)");
}

// PipeWire, then (once its socket is there) WirePlumber and the PulseAudio service, every one in an
// environment of its own.
void SoundServer::start_pipewire() {
  const std::string home = dir_ + "/home";
  for (const std::string& d : {home, dir_ + "/config", dir_ + "/data", dir_ + "/state", dir_ + "/cache"}) {
    make_dir(d);
  }
  write_wireplumber_settings(dir_ + "/config");

  // WirePlumber ends without a session bus, and then nothing is ever linked.
  const std::string bus_socket = dir_ + "/bus";
  SpawnOptions bus_options;
  bus_options.stderr_file = dir_ + "/bus.log";
  processes_.push_back(spawn({"dbus-daemon", "--config-file=" TARNIX_BUS_CONFIG, "--nofork", "--nopidfile",
                              "--address=unix:path=" + bus_socket},
                             bus_options));
  if (!eventually([&] { return exists(bus_socket); }, START_LIMIT)) {
    fail("the sound server's session bus did not start (see " + dir_ + "/bus.log)");
  }

  const char* path = std::getenv("PATH");
  const std::vector<std::string> environment{
      "env",
      "-i",
      std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
      "LANG=C.UTF-8",
      "HOME=" + home,
      "XDG_CONFIG_HOME=" + dir_ + "/config",
      "XDG_DATA_HOME=" + dir_ + "/data",
      "XDG_STATE_HOME=" + dir_ + "/state",
      "XDG_CACHE_HOME=" + dir_ + "/cache",
      "XDG_RUNTIME_DIR=" + runtime_,
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus_socket,
      // No system bus: no real-time kit, no Bluetooth daemon of the machine.
      "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_ + "/no-system-bus",
  };
  auto start = [&](const std::string& program) {
    std::vector<std::string> argv = environment;
    argv.push_back(program);
    SpawnOptions options;
    options.stderr_file = dir_ + "/" + program + ".log";
    processes_.push_back(spawn(argv, options));
  };
  start("pipewire");
  if (!eventually([&] { return exists(runtime_ + "/pipewire-0"); }, START_LIMIT)) {
    fail("PipeWire did not start (see " + dir_ + "/pipewire.log)");
  }
  start("wireplumber");
  start("pipewire-pulse");
  const bool up = eventually(
      [&] {
        try {
          return pactl({"info"}).find("on PipeWire") != std::string::npos;
        } catch (const std::exception&) {
          return false;
        }
      },
      START_LIMIT);
  if (!up) fail("PipeWire's PulseAudio service did not start (see " + dir_ + "/pipewire-pulse.log)");
}

void SoundServer::stop() {
  while (!processes_.empty()) {
    processes_.back().stop();
    processes_.pop_back();
  }
}

std::string SoundServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl", "--server=" + address_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

void SoundServer::set_default_sink(const std::string& name) const {
  set_default("sink", name);
}

void SoundServer::set_default_source(const std::string& name) const {
  set_default("source", name);
}

// PipeWire's service refuses to set a default ("Not supported") until WirePlumber has made the store of
// defaults, a moment after it started; and WirePlumber applies one a moment after it was set.
void SoundServer::set_default(const std::string& which, const std::string& name) const {
  bool set = false;
  std::string last_error;
  const bool applied = eventually(
      [&] {
        try {
          if (!set) pactl({"set-default-" + which, name});
          set = true;
          return trimmed(pactl({"get-default-" + which})) == name;
        } catch (const std::exception& e) {
          last_error = e.what();
          return false;
        }
      },
      START_LIMIT);
  if (!applied) fail("the sound server's default " + which + " did not become " + name + ": " + last_error);
}

}  // namespace tarnix::testing
