#include "app/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/menu_id.hpp"
#include "tests/support/log_capture.hpp"

namespace tarnix {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

// Generous: only a broken guard ever waits this long.
constexpr auto EVENT_WAIT = std::chrono::seconds(10);

const char* const CANNOT_TELL = "could not tell whether Velmora already runs: ";
const char* const OPENED_AGAIN = "Velmora was opened again: showing its window";
const char* const QUIT_ASKED = "the installer asked Velmora to quit";
const char* const STOPPED = "stopped waiting for Velmora to be opened again (";

// The menu command a received app event carries, as text ("" when none came).
std::string menu_text(Receiver<CoreEvent>& events) {
  Recv<CoreEvent> got = events.receive_for(EVENT_WAIT);
  if (!got) return "";
  const auto* clicked = std::get_if<CoreEvent::MenuClicked>(&got.item->kind);
  return clicked == nullptr ? "not a menu click" : menu_id_to_text(clicked->id);
}

std::shared_ptr<InstanceGuard> guard_of(const InstanceOutcome& outcome) {
  const auto* first = std::get_if<InstanceOutcome::First>(&outcome.kind);
  return first == nullptr ? nullptr : first->guard;
}

bool is_unguarded(const InstanceOutcome& o) {
  return std::holds_alternative<InstanceOutcome::Unguarded>(o.kind);
}
bool is_running(const InstanceOutcome& o) {
  return std::holds_alternative<InstanceOutcome::AlreadyRunning>(o.kind);
}

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

// A plain client that says exactly what the test wants (or nothing).
int connect_raw(const fs::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = address_of(socket);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    ADD_FAILURE() << "cannot connect to " << socket << ": " << std::strerror(errno);
  }
  return fd;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// The waiting thread of a first copy, run by the test and ended by shutting the socket down (a failed wait).
class Waiter {
 public:
  Waiter(std::shared_ptr<InstanceGuard> guard, Sender<CoreEvent> open, Sender<CoreEvent> quit)
      : guard_(std::move(guard)),
        thread_([g = guard_, open = std::move(open), quit = std::move(quit)]() mutable {
          wait_for_instance_signals(*g, std::move(open), std::move(quit));
        }) {}
  ~Waiter() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    ::shutdown(guard_->listening_socket(), SHUT_RDWR);
    thread_.join();
  }

 private:
  std::shared_ptr<InstanceGuard> guard_;
  std::thread thread_;
};

// Every test has its own runtime folder, so the real `claim_single_instance()` is used.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tarnix-instance-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    runtime_ = pattern;
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_runtime_ = old;
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    folder_ = runtime_ / "tarnix";
    socket_ = folder_ / "instance.sock";
  }
  void TearDown() override {
    if (old_runtime_) {
      ::setenv("XDG_RUNTIME_DIR", old_runtime_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    std::error_code ignored;
    fs::remove_all(runtime_, ignored);
  }

  Waiter start_waiter(const InstanceOutcome& first) {
    return Waiter(guard_of(first), open_.sender, quit_.sender);
  }

  LogCapture log_;
  fs::path runtime_;
  fs::path folder_;
  fs::path socket_;
  std::optional<std::string> old_runtime_;
  Channel<CoreEvent> open_ = unbounded_channel<CoreEvent>();
  Channel<CoreEvent> quit_ = unbounded_channel<CoreEvent>();
};

TEST_F(SingleInstanceTest, TheFirstClaimListensOnAnOwnerOnlySocket) {
  InstanceOutcome outcome = claim_single_instance();
  ASSERT_NE(guard_of(outcome), nullptr);
  EXPECT_EQ(guard_of(outcome)->socket_path(), socket_);
  EXPECT_EQ(mode_of(folder_) & 07777, 0700u);
  EXPECT_TRUE(S_ISSOCK(mode_of(socket_)));
  EXPECT_EQ(mode_of(socket_) & 07777, 0600u);
  EXPECT_TRUE(log_.at(LogLevel::Warn).empty());
}

TEST_F(SingleInstanceTest, ASecondClaimTellsTheFirstToShowItsWindow) {
  InstanceOutcome first = claim_single_instance();
  ASSERT_NE(guard_of(first), nullptr);
  Waiter waiter = start_waiter(first);

  // A second claim opens the lock file anew, as another copy would, and so cannot take the lock.
  EXPECT_TRUE(is_running(claim_single_instance()));
  EXPECT_EQ(menu_text(open_.receiver), "open");
  EXPECT_EQ(quit_.receiver.size(), 0u);
  EXPECT_TRUE(log_.contains(OPENED_AGAIN));
  EXPECT_TRUE(log_.at(LogLevel::Warn).empty());
}

TEST_F(SingleInstanceTest, QuitRequestsPostQuitEachTime) {
  InstanceOutcome first = claim_single_instance();
  Waiter waiter = start_waiter(first);

  ASSERT_TRUE(send_instance_request(InstanceRequest::Quit).ok());
  EXPECT_EQ(menu_text(quit_.receiver), "quit");
  ASSERT_TRUE(send_instance_request(InstanceRequest::Quit).ok());
  EXPECT_EQ(menu_text(quit_.receiver), "quit");
  EXPECT_EQ(open_.receiver.size(), 0u);
  EXPECT_EQ(log_.at(LogLevel::Info), (std::vector<std::string>{QUIT_ASKED, QUIT_ASKED}));
}

TEST_F(SingleInstanceTest, AStaleSocketWithoutALockIsReplaced) {
  // What a copy that crashed leaves behind: a socket file nobody listens on, and a lock file nobody holds.
  ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
  {
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = address_of(socket_);
    ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(stale);
    ::close(::open((folder_ / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600));
  }
  ASSERT_FALSE(send_instance_request(InstanceRequest::Open).ok());

  InstanceOutcome first = claim_single_instance();
  ASSERT_NE(guard_of(first), nullptr);
  Waiter waiter = start_waiter(first);
  ASSERT_TRUE(send_instance_request(InstanceRequest::Open).ok());
  EXPECT_EQ(menu_text(open_.receiver), "open");
}

TEST_F(SingleInstanceTest, AFirstCopyThatEndedLeavesTheNextOneFirst) {
  std::optional<InstanceOutcome> first = claim_single_instance();
  ASSERT_NE(guard_of(*first), nullptr);
  first.reset();
  EXPECT_NE(guard_of(claim_single_instance()), nullptr);
}

TEST_F(SingleInstanceTest, ALockedCopyThatNeverListensLeavesThisOneUnguarded) {
  // Another copy holds the lock but has no socket: it cannot be told, so this one runs beside it.
  ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
  const int lock = ::open((folder_ / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

  EXPECT_TRUE(is_unguarded(claim_single_instance()));
  const std::vector<std::string> warnings = log_.at(LogLevel::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Velmora already runs, but could not be told to show its window: ", 0), 0u)
      << warnings[0];
  ::close(lock);
}

// What stands where the folder should be.
struct FolderCase {
  const char* name;
  void (*make)(const fs::path& folder, const fs::path& runtime);
  const char* refusal;  // nullptr: the folder is used (and made private)
};

const FolderCase FOLDER_CASES[] = {
    {"symbolic link",
     [](const fs::path& folder, const fs::path& runtime) {
       fs::create_directory(runtime / "elsewhere");
       fs::permissions(runtime / "elsewhere", fs::perms::owner_all);
       fs::create_directory_symlink(runtime / "elsewhere", folder);
     },
     "is a symbolic link"},
    {"plain file", [](const fs::path& folder, const fs::path&) { ::close(::creat(folder.c_str(), 0600)); },
     "is not a folder"},
    {"another user's folder",
     [](const fs::path& folder, const fs::path&) {
       ::mkdir(folder.c_str(), 0700);
       ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0) << "needs root";
     },
     "belongs to another user"},
    {"our folder open to others",
     [](const fs::path& folder, const fs::path&) { ::mkdir(folder.c_str(), 0755); }, nullptr},
    {"our folder open to writing by others",
     [](const fs::path& folder, const fs::path&) {
       ::mkdir(folder.c_str(), 0700);
       ::chmod(folder.c_str(), 01777);
     },
     nullptr},
};

TEST_F(SingleInstanceTest, OnlyAFolderOfThisUserIsUsed) {
  for (const FolderCase& c : FOLDER_CASES) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "another user's folder" && ::geteuid() != 0) {
      // Without root no folder can be given away; the root folder is someone else's.
      InstanceOutcome outcome = claim_single_instance_in("/");
      EXPECT_TRUE(is_unguarded(outcome));
      EXPECT_TRUE(log_.contains("belongs to another user"));
      continue;
    }
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    c.make(folder_, runtime_);
    const std::size_t warned = log_.at(LogLevel::Warn).size();

    InstanceOutcome outcome = claim_single_instance();
    const std::vector<std::string> warnings = log_.at(LogLevel::Warn);
    if (c.refusal != nullptr) {
      EXPECT_TRUE(is_unguarded(outcome));
      ASSERT_EQ(warnings.size(), warned + 1);
      EXPECT_EQ(warnings.back().rfind(CANNOT_TELL, 0), 0u) << warnings.back();
      EXPECT_NE(warnings.back().find(c.refusal), std::string::npos) << warnings.back();
    } else {
      EXPECT_NE(guard_of(outcome), nullptr);
      EXPECT_EQ(warnings.size(), warned);
      EXPECT_EQ(mode_of(folder_) & 07777, 0700u);
    }
  }
}

TEST_F(SingleInstanceTest, AForeignLockFileIsRefused) {
  // Planted while the folder was open to others: a link where the lock file should be.
  ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
  fs::create_symlink(runtime_ / "target", folder_ / "instance.lock");
  EXPECT_TRUE(is_unguarded(claim_single_instance()));
  ASSERT_EQ(log_.at(LogLevel::Warn).size(), 1u);
  EXPECT_EQ(log_.at(LogLevel::Warn)[0].rfind(CANNOT_TELL, 0), 0u);
  EXPECT_FALSE(fs::exists(runtime_ / "target"));
}

TEST_F(SingleInstanceTest, ASilentClientDoesNotHoldUpTheNextRequest) {
  InstanceOutcome first = claim_single_instance();
  Waiter waiter = start_waiter(first);

  const int silent = connect_raw(socket_);
  ASSERT_TRUE(send_instance_request(InstanceRequest::Open).ok());
  EXPECT_EQ(menu_text(open_.receiver), "open");

  // The silent one is closed after a short while, so such clients cannot pile up.
  pollfd watch{silent, POLLIN, 0};
  ASSERT_EQ(::poll(&watch, 1, 10'000), 1);
  char byte = 0;
  EXPECT_EQ(::recv(silent, &byte, 1, 0), 0);
  ::close(silent);
}

TEST_F(SingleInstanceTest, LinesThatAreNoRequestAreIgnored) {
  InstanceOutcome first = claim_single_instance();
  Waiter waiter = start_waiter(first);

  const struct {
    std::string bytes;
    const char* said;
  } cases[] = {
      {"show\n", "an unknown request was ignored"},
      {"open please\n", "an unknown request was ignored"},
      {"OPEN\n", "an unknown request was ignored"},
      {std::string(100, 'o'), "longer than 64 bytes"},
  };
  for (const auto& c : cases) {
    const int client = connect_raw(socket_);
    ASSERT_EQ(::send(client, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    ::close(client);
  }
  // A line without its newline still counts when the client closes after it.
  const int client = connect_raw(socket_);
  ASSERT_EQ(::send(client, "open", 4, MSG_NOSIGNAL), 4);
  ::close(client);

  EXPECT_EQ(menu_text(open_.receiver), "open");
  waiter.stop();
  EXPECT_EQ(open_.receiver.size(), 0u);
  EXPECT_EQ(quit_.receiver.size(), 0u);
  for (const auto& c : cases) {
    EXPECT_TRUE(log_.contains(c.said)) << c.said;
  }
  EXPECT_EQ(log_.at(LogLevel::Info), std::vector<std::string>{OPENED_AGAIN});
}

TEST_F(SingleInstanceTest, AFailedWaitEndsTheThreadWithAWarning) {
  InstanceOutcome first = claim_single_instance();
  Waiter waiter = start_waiter(first);
  waiter.stop();
  const std::vector<std::string> warnings = log_.at(LogLevel::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], std::string(STOPPED) + "the socket was shut down)");
  for (const testing::LogLine& line : log_.all()) EXPECT_EQ(line.target, "tarnix_desktop::instance");
}

TEST_F(SingleInstanceTest, TheSpawnedWaiterRunsOnlyForTheFirstCopy) {
  // Other outcomes only drop the senders.
  spawn_instance_waiter(InstanceOutcome{InstanceOutcome::Unguarded{}}, open_.sender, quit_.sender);
  spawn_instance_waiter(InstanceOutcome{InstanceOutcome::AlreadyRunning{}}, open_.sender, quit_.sender);

  InstanceOutcome first = claim_single_instance();
  std::shared_ptr<InstanceGuard> guard = guard_of(first);
  ASSERT_NE(guard, nullptr);
  spawn_instance_waiter(std::move(first), std::move(open_.sender), std::move(quit_.sender));
  ASSERT_TRUE(send_instance_request(InstanceRequest::Open).ok());
  EXPECT_EQ(menu_text(open_.receiver), "open");

  // Ending the wait ends the thread, which lets go of its senders; the guard stays open.
  ::shutdown(guard->listening_socket(), SHUT_RDWR);
  EXPECT_EQ(open_.receiver.receive().status, RecvStatus::Disconnected);
  EXPECT_TRUE(log_.contains(STOPPED));
  guard.reset();
  const int lock = ::open((folder_ / "instance.lock").c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_NE(::flock(lock, LOCK_EX | LOCK_NB), 0);
  ::close(lock);
  EXPECT_TRUE(fs::exists(socket_));
}

// The listener drops a connection of another user. Only root can connect as another user here; the folder
// and socket are opened up by hand for it, as a mistake would.
TEST_F(SingleInstanceTest, AConnectionOfAnotherUserIsDropped) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "connecting as another user needs root; the same-user path is tested above";
  InstanceOutcome first = claim_single_instance();
  Waiter waiter = start_waiter(first);
  ASSERT_EQ(::chmod(runtime_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(folder_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socket_.c_str(), 0666), 0);

  const sockaddr_un address = address_of(socket_);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls and raw system calls in the child of a threaded process.
    if (::syscall(SYS_setresgid, 65534, 65534, 65534) != 0 ||
        ::syscall(SYS_setresuid, 65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) ::_exit(3);
    // The listener may already have dropped the connection, so the write's outcome does not matter.
    (void)!::send(fd, "quit\n", 5, MSG_NOSIGNAL);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // Our own request after it is taken, and the foreign one never was.
  ASSERT_TRUE(send_instance_request(InstanceRequest::Open).ok());
  EXPECT_EQ(menu_text(open_.receiver), "open");
  waiter.stop();
  EXPECT_EQ(quit_.receiver.size(), 0u);
  EXPECT_TRUE(log_.contains("a connection of another user (uid 65534) was dropped"));
}

}  // namespace
}  // namespace tarnix
