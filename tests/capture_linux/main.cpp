#include <gtest/gtest.h>

#include "tests/harness/harness.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new tarnix::testing::DesktopEnvironment);
  return RUN_ALL_TESTS();
}
