// interrupt_twice PID: delivers two console interrupts to PID that reach it together, as two presses of
// Ctrl+C in a row do, without depending on how fast the process reacts to the first.
//
// A process-wide SIGINT that is still pending absorbs a second one, so the process is stopped first and
// given one process-wide SIGINT plus one aimed at a thread that does not block it (each is kept pending on
// its own); both arrive when it continues.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

char state_of(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

bool blocks_sigint(const std::string& status_path) {
  std::ifstream in(status_path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigBlk:", 0) == 0) {
      const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
      return (mask >> (SIGINT - 1)) & 1;
    }
  }
  return true;
}

int fail(const char* text) {
  std::fprintf(stderr, "interrupt_twice: %s\n", text);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: interrupt_twice PID");
  const pid_t pid = static_cast<pid_t>(std::atoi(argv[1]));
  const std::string proc = "/proc/" + std::to_string(pid);
  if (kill(pid, SIGSTOP) != 0) return fail("cannot stop the process");
  for (int i = 0; i < 500 && state_of(proc + "/stat") != 'T'; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (state_of(proc + "/stat") != 'T') return fail("the process did not stop");
  pid_t target = 0;
  for (const auto& task : std::filesystem::directory_iterator(proc + "/task")) {
    if (!blocks_sigint(task.path().string() + "/status")) {
      target = static_cast<pid_t>(std::stoi(task.path().filename().string()));
      break;
    }
  }
  bool ok = target != 0;
  ok = ok && syscall(SYS_tgkill, pid, target, SIGINT) == 0;
  ok = ok && kill(pid, SIGINT) == 0;
  kill(pid, SIGCONT);
  return ok ? 0 : fail("no thread takes SIGINT, or it could not be sent");
}
