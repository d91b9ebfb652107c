#include "platform/linux/proc_processes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tarnix {
namespace {

namespace fs = std::filesystem;

// A made-up /proc in a temporary folder.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tarnix-proc-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A process with a stat line (its parent and start time) and a command line.
  void add(std::uint32_t pid, std::uint32_t parent, const std::string& name) {
    const fs::path dir = root_ / std::to_string(pid);
    fs::create_directories(dir);
    std::ofstream(dir / "stat") << pid << " (" << name << ") S " << parent
                                << " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 500\n";
    std::ofstream(dir / "cmdline") << "/usr/bin/" << name << '\0' << "--flag" << '\0';
  }

  fs::path root_;
};

// The kernel fails the read of a file of a process that ends meanwhile. A folder in the file's place fails
// its read the same way.
TEST_F(FakeProc, AProcessWhoseFilesCannotBeReadIsLeftOutWithoutAnError) {
  add(10, 1, "zoom");
  fs::create_directories(root_ / "11" / "stat");
  add(12, 10, "zoom");
  fs::remove(root_ / "12" / "cmdline");
  fs::create_directories(root_ / "12" / "cmdline");
  ProcProcesses procs(root_.string());
  auto snap = procs.snapshot();
  ASSERT_TRUE(snap.ok());
  ASSERT_EQ(snap->size(), 2u);
  EXPECT_EQ(snap->at(10).exe, "zoom");
  EXPECT_EQ(snap->at(10).parent, 1u);
  // No command line to read: the kernel's name stands in.
  EXPECT_EQ(snap->at(12).exe, "zoom");
  EXPECT_EQ(procs.creation_time(10), 500u);
  EXPECT_EQ(procs.creation_time(11), std::nullopt);
  EXPECT_EQ(read_proc_file((root_ / "11" / "stat").string()), std::nullopt);
  EXPECT_EQ(read_proc_file((root_ / "missing").string()), std::nullopt);
}

}  // namespace
}  // namespace tarnix
