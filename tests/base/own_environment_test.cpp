#include "base/own_environment.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tarnix {
namespace {

using ::testing::Contains;
using ::testing::Not;

// The program's own settings reach its libraries but not the programs it starts; the user's stay as they are
// and reach both.
TEST(OwnEnvironment, ReachesThisProcessOnlyAndNeverReplacesTheUsers) {
  ::setenv("TARNIX_TEST_USERS_CHOICE", "mine", 1);
  ::unsetenv("TARNIX_TEST_OWN_SETTING");

  set_own_environment("TARNIX_TEST_OWN_SETTING", "1");
  set_own_environment("TARNIX_TEST_USERS_CHOICE", "ours");

  ASSERT_NE(std::getenv("TARNIX_TEST_OWN_SETTING"), nullptr);
  EXPECT_STREQ(std::getenv("TARNIX_TEST_OWN_SETTING"), "1");
  EXPECT_STREQ(std::getenv("TARNIX_TEST_USERS_CHOICE"), "mine");
  const std::vector<std::string> children = environment_for_children();
  EXPECT_THAT(children, Not(Contains(::testing::StartsWith("TARNIX_TEST_OWN_SETTING="))));
  EXPECT_THAT(children, Contains("TARNIX_TEST_USERS_CHOICE=mine"));
  EXPECT_THAT(children, Contains(::testing::StartsWith("PATH=")));
}

}  // namespace
}  // namespace tarnix
