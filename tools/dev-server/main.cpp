// tarnix-dev-server: the development server on loopback.
//
//   tarnix-dev-server [--port N] [--wss-port N --cert FILE --key FILE] [--approve-ms N] [--strict-tokens]
//                     [--hostile oversize|nested|values|values-fit|control|agents]
//
// --hostile makes it misbehave after every welcome, for measuring the program against a broken or hostile
// server (scripts/hostile-server.sh).
//
// Lines typed on standard input: "update VERSION URL" offers an update to every client, "end" ends every
// meeting, "quit" stops. SIGINT and SIGTERM stop it too.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dev-server/dev_server.hpp"

namespace {

int usage() {
  std::cerr << "usage: tarnix-dev-server [--port N] [--wss-port N --cert FILE --key FILE] [--approve-ms N] "
               "[--strict-tokens] [--hold-after-meeting-end-ms N]\n"
               "       [--hostile oversize|nested|values|values-fit|control|agents]\n";
  return 2;
}

bool read_number(const char* text, unsigned long max, unsigned long& out) {
  char* end = nullptr;
  if (!text || !*text || *text == '-') return false;
  out = std::strtoul(text, &end, 10);
  return *end == '\0' && out <= max;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnix::dev;
  DevServerOptions plain;
  plain.port = 4317;
  std::optional<unsigned long> wss_port;
  std::string cert, key;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
    unsigned long n = 0;
    if (arg == "--port" && read_number(next, 65535, n)) {
      plain.port = static_cast<std::uint16_t>(n);
      ++i;
    } else if (arg == "--wss-port" && read_number(next, 65535, n)) {
      wss_port = n;
      ++i;
    } else if (arg == "--cert" && next) {
      cert = next;
      ++i;
    } else if (arg == "--key" && next) {
      key = next;
      ++i;
    } else if (arg == "--approve-ms" && read_number(next, 3600000, n)) {
      plain.approve_after = std::chrono::milliseconds(n);
      ++i;
    } else if (arg == "--strict-tokens") {
      plain.accept_any_token = false;
    } else if (arg == "--hold-after-meeting-end-ms" && read_number(next, 3600000, n)) {
      plain.hold_after_meeting_end = std::chrono::milliseconds(n);
      ++i;
    } else if (arg == "--hostile" && next && hostile_from_name(next)) {
      plain.hostile = *hostile_from_name(next);
      ++i;
    } else {
      return usage();
    }
  }
  if (wss_port && (cert.empty() || key.empty())) return usage();

  // Signals are taken by sigwait below, so every thread starts with them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::vector<std::unique_ptr<DevServer>> servers;
  auto started = DevServer::start(plain);
  if (!started.ok()) {
    std::cerr << started.error().to_string() << "\n";
    return 1;
  }
  servers.push_back(std::move(started).value());
  if (wss_port) {
    DevServerOptions secure = plain;
    secure.port = static_cast<std::uint16_t>(*wss_port);
    secure.tls = TlsFiles{cert, key};
    auto s = DevServer::start(secure);
    if (!s.ok()) {
      std::cerr << s.error().to_string() << "\n";
      return 1;
    }
    servers.push_back(std::move(s).value());
  }

  // Standard input is read on a thread of its own that is never joined: a read cannot be interrupted.
  std::thread([&servers] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string command, version, url;
      words >> command >> version >> url;
      if (command == "update") {
        for (auto& s : servers)
          s->offer_update(version.empty() ? "9.9.9" : version,
                          url.empty() ? "https://example.org/download" : url);
      } else if (command == "end") {
        for (auto& s : servers) s->end_meetings("The meeting was ended on the server.");
      } else if (command == "quit") {
        kill(getpid(), SIGTERM);
        return;
      } else if (!command.empty()) {
        std::cerr << "commands: update [VERSION [URL]], end, quit\n";
      }
    }
  }).detach();

  int signal = 0;
  sigwait(&stop_signals, &signal);
  for (auto& s : servers) s->stop();
  std::cout << "stopped" << std::endl;
  std::_Exit(0);  // the standard-input thread may still be reading
}
