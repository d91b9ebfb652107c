// Which process owns a sound stream whose client claims a process id: over a table of made-up processes,
// and over a made-up /proc folder read as the program reads the real one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "platform/linux/proc_processes.hpp"

namespace tarnix::testing {
namespace {

// The user whose sound server it is, and another user of the same computer.
constexpr std::uint32_t ME = 1000;
constexpr std::uint32_t OTHER = 1001;

ProcIdentity host(std::uint32_t pid, std::string exe, bool kernel = false, std::uint32_t uid = ME) {
  return ProcIdentity{pid, std::move(exe), {pid}, kernel, uid};
}
// A process of a nested pid namespace: its id here, then its ids inwards.
ProcIdentity nested(std::uint32_t pid, std::string exe, std::vector<std::uint32_t> inner,
                    std::optional<std::uint32_t> uid = ME) {
  std::vector<std::uint32_t> ids{pid};
  ids.insert(ids.end(), inner.begin(), inner.end());
  return ProcIdentity{pid, std::move(exe), std::move(ids), false, uid};
}

TEST(StreamOwner, AClaimIsTakenAsItIsOrMappedToTheOneSandboxedProcessThatFits) {
  // A desktop with two sandboxes: Zoom (its own pid 1 is 500 here) and Slack (its pid 2 is 700).
  const std::vector<ProcIdentity> desktop = {
      host(1, "systemd"),        host(2, "kthreadd", true), host(480, "bwrap"), nested(500, "zoom", {1}),
      nested(700, "slack", {2}), host(900, "zoom"),         host(950, "teams"),
  };
  auto with = [&](std::vector<ProcIdentity> more) {
    std::vector<ProcIdentity> all = desktop;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  struct Case {
    const char* what;
    std::vector<ProcIdentity> processes;
    std::uint32_t claimed;
    std::string binary;
    std::uint32_t owner;
  };
  const Case cases[] = {
      {"a native app claims itself", desktop, 900, "zoom", 900},
      {"a sandboxed app claims its own pid 1: the one zoom whose own id is 1", desktop, 1, "zoom", 500},
      {"its pid 2 names a kernel thread here: the one slack whose own id is 2", desktop, 2, "slack", 700},
      {"two sandboxed zooms whose own id is 1: no owner can be told, the claim stays",
       with({nested(510, "zoom", {1})}), 1, "zoom", 1},
      {"no sandboxed process runs that program: the claim stays", desktop, 1, "discord", 1},
      {"the process of that id here is another program, in this namespace: the claim stays", desktop, 950,
       "zoom", 950},
      {"the program of this namespace wins over a sandboxed process whose own id is the same",
       with({nested(520, "zoom", {900})}), 900, "zoom", 900},
      {"a kernel thread of the program's name is no owner",
       with({host(4, "zoom", true), nested(530, "zoom", {4})}), 4, "zoom", 530},
      {"a namespace inside a namespace: the innermost id counts", with({nested(540, "zoom", {60, 3})}), 3,
       "zoom", 540},
      {"an outer id of a nested process is not what it claims", with({nested(550, "zoom", {77, 5})}), 77,
       "zoom", 77},
      {"no program name: the claim stays", desktop, 1, "", 1},
      {"a process the kernel gives no namespace ids is taken as of this namespace",
       with({ProcIdentity{960, "webex", {}, false, ME}}), 960, "webex", 960},
      {"another user's sandboxed zoom whose own id is 1 is no second candidate",
       with({nested(510, "zoom", {1}, OTHER), nested(511, "zoom", {1}, OTHER)}), 1, "zoom", 500},
      {"only another user's sandboxed process fits: the claim stays",
       with({nested(560, "teams", {3}, OTHER)}), 3, "teams", 3},
      {"another user's program at the claimed id here is not this user's stream",
       with({host(5, "zoom", false, OTHER), nested(570, "zoom", {5})}), 5, "zoom", 570},
      {"a process whose user the kernel does not say is no candidate",
       with({nested(580, "teams", {3}, std::nullopt)}), 3, "teams", 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(owner_of_claim(c.processes, c.claimed, c.binary, ME), c.owner) << c.what;
  }
}

TEST(StreamOwner, NamespaceIdsAreReadStrictly) {
  EXPECT_EQ(parse_ns_pids("Name:\tzoom\nNSpid:\t4242\t1\nNSpgid:\t4242\t1\n"),
            (std::vector<std::uint32_t>{4242, 1}));
  EXPECT_EQ(parse_ns_pids("NSpid:\t7\n"), (std::vector<std::uint32_t>{7}));
  EXPECT_EQ(parse_ns_pids("Name:\tzoom\nNSpid:\t12\t3"), (std::vector<std::uint32_t>{12, 3}));
  EXPECT_FALSE(parse_ns_pids("Name:\tzoom\nPid:\t12\n"));
  EXPECT_FALSE(parse_ns_pids("NSpid:\t12\tx\n"));
  EXPECT_FALSE(parse_ns_pids("NSpid:\t\n"));
  EXPECT_FALSE(parse_ns_pids("NSpid:\t0\n"));
  EXPECT_FALSE(parse_ns_pids("NSpid:\t4294967296\n"));
  // A key that only begins the same way is another key.
  EXPECT_FALSE(parse_ns_pids("NSpidX:\t5\n"));
}

TEST(StreamOwner, TheRealUserIdIsTheFirstOfTheUidLine) {
  EXPECT_EQ(parse_real_uid("Name:\tzoom\nUid:\t1000\t0\t0\t0\nGid:\t1000\t1000\t1000\t1000\n"), 1000u);
  EXPECT_EQ(parse_real_uid("Uid:\t0\t1000\t1000\t1000"), 0u);
  EXPECT_FALSE(parse_real_uid("Name:\tzoom\nGid:\t1000\n"));
  EXPECT_FALSE(parse_real_uid("Uid:\tx\t0\n"));
  EXPECT_FALSE(parse_real_uid("Uid:\t\n"));
  EXPECT_FALSE(parse_real_uid("Uid:\t4294967296\t0\n"));
}

// A /proc of made-up processes: stat, status and the executable's link, as the kernel lays them out.
class FakeProc {
 public:
  FakeProc() {
    char templ[] = "/tmp/tarnix-proc-XXXXXX";
    root_ = mkdtemp(templ);
  }
  ~FakeProc() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  const std::string& root() const { return root_; }

  // A process; `exe` empty: no executable link (a kernel thread), `ns_pids` empty: no NSpid line.
  void add(std::uint32_t pid, const std::string& comm, std::uint32_t flags, const std::string& exe,
           const std::vector<std::uint32_t>& ns_pids, std::uint32_t uid = getuid()) {
    const std::string dir = root_ + "/" + std::to_string(pid);
    std::filesystem::create_directory(dir);
    // Fields 3 to 22: state, parent, group, session, tty, tty group, flags, ..., start time (22nd).
    std::ofstream(dir + "/stat") << fmt::format("{} ({}) S 1 {} {} 0 -1 {} 0 0 0 0 0 0 0 0 20 0 1 0 {} 0 0\n",
                                                pid, comm, pid, pid, flags, 100 + pid);
    std::string status = fmt::format("Name:\t{}\nUid:\t{}\t{}\t{}\t{}\n", comm, uid, uid, uid, uid);
    if (!ns_pids.empty()) {
      status += "NSpid:";
      for (const std::uint32_t id : ns_pids) status += "\t" + std::to_string(id);
      status += "\n";
    }
    std::ofstream(dir + "/status") << status;
    std::ofstream(dir + "/cmdline");  // empty, as a kernel thread's
    if (!exe.empty()) std::filesystem::create_symlink(exe, dir + "/exe");
  }

 private:
  std::string root_;
};

constexpr std::uint32_t KERNEL_THREAD = 0x00208040;  // PF_KTHREAD among a kernel thread's usual flags
constexpr std::uint32_t USER_PROCESS = 0x00400100;

TEST(StreamOwner, IsReadFromProc) {
  FakeProc proc;
  proc.add(1, "systemd", USER_PROCESS, "/usr/lib/systemd/systemd", {1});
  proc.add(2, "kthreadd", KERNEL_THREAD, "", {2});
  proc.add(480, "bwrap", USER_PROCESS, "/usr/bin/bwrap", {480});
  proc.add(500, "zoom", USER_PROCESS, "/app/extra/zoom/zoom", {500, 1});
  proc.add(700, "slack", USER_PROCESS, "/app/extra/slack (deleted)", {700, 2});
  proc.add(900, "zoom", USER_PROCESS, "/opt/zoom/zoom", {900});
  ProcProcesses processes(proc.root());
  EXPECT_EQ(processes.stream_owner(1, "zoom"), 500u);
  EXPECT_EQ(processes.stream_owner(2, "slack"), 700u);
  EXPECT_EQ(processes.stream_owner(900, "zoom"), 900u);
  EXPECT_EQ(processes.stream_owner(1, "teams"), 1u);
  EXPECT_EQ(processes.stream_owner(1, std::nullopt), 1u);
  // A kernel thread is told by its flags, whatever its name.
  proc.add(3, "zoom", KERNEL_THREAD, "", {3});
  proc.add(510, "zoom", USER_PROCESS, "/app/extra/zoom/zoom", {510, 3});
  EXPECT_EQ(processes.stream_owner(3, "zoom"), 510u);
  // Another user's sandboxed zoom whose own id is 1 is not this user's.
  proc.add(515, "zoom", USER_PROCESS, "/app/extra/zoom/zoom", {515, 1}, getuid() + 1);
  EXPECT_EQ(processes.stream_owner(1, "zoom"), 500u);
  // A second sandboxed zoom of this user whose own id is 1: nobody can be told.
  proc.add(520, "zoom", USER_PROCESS, "/app/extra/zoom/zoom", {520, 1});
  EXPECT_EQ(processes.stream_owner(1, "zoom"), 1u);
}

}  // namespace
}  // namespace tarnix::testing
