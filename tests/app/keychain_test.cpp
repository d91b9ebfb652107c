// The token store on the real Secret Service: a private dbus-daemon and gnome-keyring-daemon, unlocked
// with a throw-away password, in a temporary home; both stopped by pid at the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "app/token_store.hpp"
#include "app_test_support.hpp"
#include "core/addresses.hpp"

extern char** environ;

namespace tarnix {
namespace {

using testing::LogCapture;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

const std::string SECRET = "keychain-token-77";
const std::string ACME = "wss://acme-api.velmora.example/desktop";

// A child process with its standard input and output on pipes.
struct Child {
  pid_t pid = -1;
  int in = -1;   // our end of its standard input
  int out = -1;  // our end of its standard output
};

Child spawn(std::vector<std::string> argv) {
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  Child child;
  if (posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  close(from_child[1]);
  child.in = to_child[1];
  child.out = from_child[0];
  return child;
}

void stop(Child& child) {
  if (child.in >= 0) close(child.in);
  if (child.out >= 0) close(child.out);
  if (child.pid > 0) {
    kill(child.pid, SIGTERM);
    int status = 0;
    waitpid(child.pid, &status, 0);
  }
  child = Child{};
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    pclose(p);
  }
  return out;
}

// The private session: its environment is the process's, so libsecret finds the bus on first use.
class PrivateKeychain {
 public:
  PrivateKeychain() {
    for (const char* sub : {"run", "data", "cache", "config"}) {
      std::filesystem::create_directory(home_ / sub);
      chmod((home_ / sub).c_str(), 0700);
    }
    setenv("HOME", home_.path().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    bus_ = spawn({"dbus-daemon", "--config-file=" TARNIX_BUS_CONFIG, "--print-address=1", "--nofork", "--nopidfile"});
    const std::string address = read_line(bus_.out);
    if (address.empty()) throw std::runtime_error("dbus-daemon gave no address");
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    keyring_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"});
    const std::string password = "throw-away";
    if (write(keyring_.in, password.data(), password.size()) != static_cast<ssize_t>(password.size())) {
      throw std::runtime_error("cannot unlock the keyring");
    }
    close(keyring_.in);
    keyring_.in = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (run_output("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                      "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null")
               .find("boolean true") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("the keyring did not come up");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~PrivateKeychain() {
    stop(keyring_);
    stop(bus_);
  }
  const TempFolder& home() const { return home_; }

  // The entry as another client sees it.
  std::string lookup(const std::string& user) const {
    return run_output(
        fmt::format("secret-tool lookup service {} user '{}' 2>/dev/null", TOKEN_SERVICE, user));
  }

 private:
  TempFolder home_;
  Child bus_;
  Child keyring_;
};

TEST(Keychain, TokensLiveInTheDesktopKeychain) {
  PrivateKeychain keychain;
  LogCapture log;
  const auto file = keychain.home() / "config" / "tarnix" / "tokens.json";
  TokenStore store{.address = ACME, .token_file = file, .credentials = system_credential_store()};

  keep_token(store, SECRET);
  EXPECT_EQ(read_token(store, ACME), SECRET);
  EXPECT_EQ(keychain.lookup(ACME), SECRET);
  EXPECT_FALSE(std::filesystem::exists(file));

  // A copy left in the file by a time without keychain goes away, and the file with it.
  std::filesystem::create_directories(file.parent_path());
  write_file(file, fmt::format(R"({{"{}": "old"}})", ACME));
  chmod(file.c_str(), 0600);
  keep_token(store, SECRET);
  EXPECT_FALSE(std::filesystem::exists(file));

  forget_token(store, ACME);
  EXPECT_EQ(read_token(store, ACME), std::nullopt);
  EXPECT_EQ(keychain.lookup(ACME), "");
  forget_token(store, "wss://unknown/desktop");

  // The default server's token kept by an older release under its earlier address.
  ASSERT_FALSE(store.credentials->keep(TOKEN_SERVICE, LEGACY_SERVER_URL, SECRET).has_value());
  SharedTokenStore shared(TokenStore{
      .address = std::string(DEFAULT_SERVER_URL), .token_file = file, .credentials = store.credentials});
  EXPECT_EQ(read_token_with_migration(shared), SECRET);
  EXPECT_EQ(keychain.lookup(std::string(DEFAULT_SERVER_URL)), SECRET);
  forget_token_locked(shared);
  EXPECT_EQ(keychain.lookup(std::string(DEFAULT_SERVER_URL)), "");
  EXPECT_EQ(keychain.lookup(std::string(LEGACY_SERVER_URL)), "");

  const auto lines = log.take();
  ASSERT_EQ(lines.size(), 1u);  // the migration's line, and no warning
  EXPECT_TRUE(lines[0].starts_with("INFO tarnix_desktop::config: using the token kept for")) << lines[0];
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Without a session bus the first use fails at once, every later one too, and the file takes over.
bool fallback_without_a_bus(const std::filesystem::path& folder) {
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  LogCapture log;
  const auto file = folder / "config" / "tokens.json";
  TokenStore store{.address = ACME, .token_file = file, .credentials = system_credential_store()};
  keep_token(store, SECRET);
  struct stat st {};
  bool ok = stat(file.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600;
  ok = ok && read_token_file(file) == std::map<std::string, std::string>{{ACME, SECRET}};
  ok = ok && read_token(store, ACME) == SECRET;
  forget_token(store, ACME);
  ok = ok && !std::filesystem::exists(file);
  const auto lines = log.take();
  ok = ok && lines.size() == 3 && lines[0].find("could not keep the token") != std::string::npos &&
       lines[1].find("could not be read") != std::string::npos &&
       lines[2].find("could not forget the token") != std::string::npos;
  for (const auto& line : lines) {
    std::fprintf(stderr, "%s\n", line.c_str());
    ok = ok && line.find(SECRET) == std::string::npos;
  }
  return ok;
}

TEST(Keychain, WithoutASessionBusTheFileTakesOver) {
  TempFolder dir;
  // In a child of its own, since the process keeps the keychain's first answer.
  EXPECT_EXIT(std::_Exit(fallback_without_a_bus(dir.path()) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// A keychain that does not answer (locked, its unlock prompt waiting for nobody) is cut off at the time
// limit, and the lookup says that it did not answer rather than that there is no token.
bool lookups_with_a_silent_keychain(const std::filesystem::path& folder) {
  LogCapture log;
  const auto file = folder / "config" / "tokens.json";
  TokenStore store{.address = ACME, .token_file = file, .credentials = system_credential_store()};
  const TokenLookup silent = look_up_token(store, ACME);
  bool ok = !silent.token && silent.unanswered == "no answer within 5 s";
  std::filesystem::create_directories(file.parent_path());
  write_file(file, fmt::format(R"({{"{}": "{}"}})", ACME, SECRET));
  const TokenLookup from_file = look_up_token(store, ACME);
  ok = ok && from_file.token == SECRET && !from_file.unanswered;
  for (const auto& line : log.take()) {
    std::fprintf(stderr, "%s\n", line.c_str());
    ok = ok && line ==
                   "WARN tarnix_desktop::config: the system keychain could not be read (no answer within "
                   "5 s); trying the token file";
  }
  return ok;
}

TEST(Keychain, AKeychainThatDoesNotAnswerIsToldApartFromAMissingToken) {
  TempFolder dir;
  setenv("HOME", dir.path().c_str(), 1);
  Child bus = spawn(
      {"dbus-daemon", "--config-file=" TARNIX_BUS_CONFIG, "--print-address=1", "--nofork", "--nopidfile"});
  const std::string address = read_line(bus.out);
  ASSERT_FALSE(address.empty()) << "dbus-daemon gave no address";
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  Child keychain = spawn({TARNIX_SILENT_KEYCHAIN});
  ASSERT_EQ(read_line(keychain.out), "ready");
  // In a child of its own, since the process keeps the keychain's first answer.
  EXPECT_EXIT(std::_Exit(lookups_with_a_silent_keychain(dir.path()) ? 0 : 1), ::testing::ExitedWithCode(0),
              "");
  stop(keychain);
  stop(bus);
}

}  // namespace
}  // namespace tarnix
