// The shell's integration tests run in a private desktop: Xvfb with openbox, a private session bus (for
// the tray's and the notifications' D-Bus peers) and GTK initialised on this, the main, thread.
#include <gtk/gtk.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/harness/harness.hpp"

namespace {

class ShellDesktop : public ::testing::Environment {
 public:
  void SetUp() override {
    auto& desktop = tarnix::testing::Desktop::get();
    desktop.start();
    desktop.start_session_bus();
    // No accessibility bus here: its bridge only adds a peer that nothing in these tests talks to.
    setenv("NO_AT_BRIDGE", "1", 1);
    if (!gtk_init_check(nullptr, nullptr)) FAIL() << "GTK could not open the private display";
  }
  void TearDown() override { tarnix::testing::Desktop::get().stop(); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new ShellDesktop);
  return RUN_ALL_TESTS();
}
