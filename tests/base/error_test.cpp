#include "base/error.hpp"

#include <gtest/gtest.h>

namespace tarnix {
namespace {

Result<int> parse_port(std::string_view text) {
  if (text.empty()) return Error("no digits");
  return 443;
}

TEST(Error, ContextsJoinOutermostFirst) {
  Error e = Error("connection refused").context("opening the socket").context("cannot connect");
  EXPECT_EQ(e.to_string(), "cannot connect: opening the socket: connection refused");
  EXPECT_EQ(e.message(), "cannot connect");
  EXPECT_EQ(e.root(), "connection refused");
  EXPECT_EQ(fmt::format("{}", e), e.to_string());
}

TEST(Error, ResultHoldsEitherSide) {
  auto good = parse_port("443");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 443);
  auto bad = parse_port("");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().context("reading the port").to_string(), "reading the port: no digits");
}

}  // namespace
}  // namespace tarnix
