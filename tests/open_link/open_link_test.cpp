// Opening a link in the browser, with a stand-in xdg-open first on PATH that behaves as a browser started
// in the foreground: it notes who it is, its parent and its session, and runs until told to end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/own_environment.hpp"
#include "platform/linux/proc_processes.hpp"
#include "platform/open_link.hpp"

namespace tarnix::testing {
namespace {

using namespace std::chrono_literals;

class StandInOpener {
 public:
  // `exit_code`: what the opener ends with once told to end.
  explicit StandInOpener(int exit_code = 0) {
    char templ[] = "/tmp/tarnix-open-XXXXXX";
    dir_ = mkdtemp(templ);
    const std::string script = dir_ + "/xdg-open";
    // The session id is the sixth field of stat; the process name "sh" holds no space.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "read -r pid comm state parent group session rest </proc/$$/stat\n"
                          << "env >'" << dir_ << "/environment'\n"
                          << "printf '%s %s %s %s\\n' \"$$\" \"$parent\" \"$session\" \"$#:$1\" >'" << dir_
                          << "/opened.tmp'\n"
                          << "mv '" << dir_ << "/opened.tmp' '" << dir_ << "/opened'\n"
                          << "while [ ! -e '" << dir_ << "/end' ]; do sleep 0.05; done\n"
                          << "exit " << exit_code << "\n";
    chmod(script.c_str(), 0755);
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    setenv("PATH", (dir_ + ":" + saved_path_).c_str(), 1);
  }
  ~StandInOpener() {
    end();
    setenv("PATH", saved_path_.c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // What the opener noted once it ran: its id, its parent's, its session's, and "count:first argument".
  struct Seen {
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t session = 0;
    std::string args;
  };
  std::optional<Seen> wait_seen() {
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(dir_ + "/opened");
      Seen s;
      if (in >> s.pid >> s.parent >> s.session >> s.args) return s;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }
  void end() { std::ofstream(dir_ + "/end"); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string saved_path_;
};

// Whether `ancestor` is met walking up the parents from `pid`.
bool descends_from(pid_t pid, pid_t ancestor) {
  auto snapshot = ProcProcesses().snapshot();
  if (!snapshot) return false;
  std::uint32_t id = static_cast<std::uint32_t>(pid);
  for (int n = 0; n < 64 && id > 1; ++n) {
    if (id == static_cast<std::uint32_t>(ancestor)) return true;
    const auto it = snapshot->find(id);
    if (it == snapshot->end()) return false;
    id = it->second.parent;
  }
  return false;
}

TEST(OpenLink, TheOpenerAndTheBrowserItRunsAreNoDescendantsOfThisProgram) {
  StandInOpener opener;
  const std::string address = "https://example.com/?q=1&x=$(id);ls";
  auto opened = std::async(std::launch::async, [&] { return open_in_default_browser(address); });
  const auto seen = opener.wait_seen();
  ASSERT_TRUE(seen) << "the opener did not run";
  EXPECT_EQ(seen->args, "1:" + address);  // one argument, never read by a shell
  EXPECT_NE(seen->parent, getpid());
  EXPECT_FALSE(descends_from(seen->pid, getpid())) << "the opener is a descendant of this program";
  EXPECT_NE(seen->session, getsid(0)) << "the opener shares this program's session";
  // The caller waits until the opener has taken the address, that is until it ends.
  EXPECT_EQ(opened.wait_for(200ms), std::future_status::timeout);
  opener.end();
  ASSERT_EQ(opened.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(opened.get().ok());
}

// The browser gets the user's environment, not the settings the program made for its own libraries.
TEST(OpenLink, TheBrowserGetsTheUsersEnvironment) {
  set_own_environment("TARNIX_TEST_OWN_SETTING", "1");
  setenv("TARNIX_TEST_USERS_SETTING", "1", 1);
  StandInOpener opener;
  auto opened =
      std::async(std::launch::async, [&] { return open_in_default_browser("https://example.com/"); });
  ASSERT_TRUE(opener.wait_seen()) << "the opener did not run";
  std::ifstream in(opener.dir() + "/environment");
  const std::string environment((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(environment.find("TARNIX_TEST_OWN_SETTING="), std::string::npos) << environment;
  EXPECT_NE(environment.find("TARNIX_TEST_USERS_SETTING=1"), std::string::npos) << environment;
  opener.end();
  ASSERT_EQ(opened.wait_for(10s), std::future_status::ready);
}

// The opener gets the standard descriptors and signals only: no descriptor of this program, close-on-exec or
// not, and none of the signals this program ignores. The stand-in becomes a program that stays, as a browser
// would, and is looked at from outside.
TEST(OpenLink, TheOpenerInheritsNoDescriptorAndNoSignalOfThisProgram) {
  char templ[] = "/tmp/tarnix-open-XXXXXX";
  const std::string dir = mkdtemp(templ);
  const std::string script = dir + "/xdg-open";
  std::ofstream(script) << "#!/bin/sh\necho $$ >'" << dir << "/pid.tmp'\nmv '" << dir << "/pid.tmp' '" << dir
                        << "/pid'\nexec sleep 30\n";
  chmod(script.c_str(), 0755);
  const char* path = std::getenv("PATH");
  const std::string saved_path = path ? path : "";
  setenv("PATH", (dir + ":" + saved_path).c_str(), 1);
  const int inherited = open("/dev/null", O_RDONLY);  // not close-on-exec
  const int closed_on_exec = open("/dev/null", O_RDONLY | O_CLOEXEC);
  struct sigaction ignore {
  }, saved_pipe{}, saved_hang_up{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved_pipe);
  sigaction(SIGHUP, &ignore, &saved_hang_up);

  auto opened =
      std::async(std::launch::async, [] { return open_in_default_browser("https://example.com/"); });
  pid_t browser = 0;
  for (int i = 0; i < 200 && browser == 0; ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream pid_file(dir + "/pid");
    if (pid_file >> browser) {
      std::string comm;
      std::ifstream("/proc/" + std::to_string(browser) + "/comm") >> comm;
      if (comm != "sleep") browser = 0;
    }
  }
  std::string fds, ignored;
  if (browser != 0) {
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(browser) + "/fd")) {
      fds += entry.path().filename().string() + " ";
    }
    std::ifstream status("/proc/" + std::to_string(browser) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigIgn:", 0) == 0) ignored = line.substr(line.find_first_not_of(" \t", 7));
    }
    kill(browser, SIGTERM);
  }
  opened.wait();

  sigaction(SIGPIPE, &saved_pipe, nullptr);
  sigaction(SIGHUP, &saved_hang_up, nullptr);
  close(inherited);
  close(closed_on_exec);
  setenv("PATH", saved_path.c_str(), 1);
  std::error_code ignored_error;
  std::filesystem::remove_all(dir, ignored_error);
  ASSERT_NE(browser, 0) << "the opener did not run";
  EXPECT_EQ(fds, "0 1 2 ") << "the opener holds descriptors of this program";
  EXPECT_EQ(ignored, "0000000000000000") << "signals this program ignores are ignored in the opener too";
}

TEST(OpenLink, FailuresAreTold) {
  {
    StandInOpener opener(3);
    opener.end();
    const Status s = open_in_default_browser("https://example.com/");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().to_string(), "xdg-open ended with status 3");
  }
  {
    const char* path = std::getenv("PATH");
    const std::string saved = path ? path : "";
    char templ[] = "/tmp/tarnix-empty-XXXXXX";
    const std::string empty = mkdtemp(templ);
    setenv("PATH", empty.c_str(), 1);
    const Status s = open_in_default_browser("https://example.com/");
    setenv("PATH", saved.c_str(), 1);
    rmdir(empty.c_str());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().to_string(), "No such file or directory");
  }
  {
    StandInOpener opener;
    const Status s = open_in_default_browser("--version");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().to_string(), "not a web address");
    EXPECT_FALSE(std::filesystem::exists(opener.dir() + "/opened"));
  }
}

}  // namespace
}  // namespace tarnix::testing
