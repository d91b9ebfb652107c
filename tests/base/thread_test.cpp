#include "base/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>

namespace tarnix {
namespace {

TEST(NamedThread, OsNameIsCutToFifteenBytesAtACharacterBoundary) {
  EXPECT_EQ(os_thread_name("tarnix-capture"), "tarnix-capture");
  EXPECT_EQ(os_thread_name("tarnix-connection-worker"), "tarnix-connecti");
  EXPECT_EQ(os_thread_name("tarnix-écran-xyzw"), "tarnix-écran-x");  // "é" is two bytes
}

TEST(NamedThread, CarriesItsNamesAndStopsWhenItsOwnerGoes) {
  std::string full;
  char os_name[32] = {};
  std::atomic<bool> stopped{false};
  {
    auto started = NamedThread::start("tarnix-screen-pictures", [&](std::stop_token stop) {
      full = current_thread_name();
      pthread_getname_np(pthread_self(), os_name, sizeof os_name);
      while (!stop.stop_requested()) std::this_thread::yield();
      stopped = true;
    });
    ASSERT_TRUE(started.ok());
  }  // the owner's handle goes: stop and join
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(full, "tarnix-screen-pictures");
  EXPECT_STREQ(os_name, "tarnix-screen-p");
}

TEST(NamedThread, AnExceptionEndsOnlyTheThread) {
  auto started = NamedThread::start("tarnix-test", [](std::stop_token) { throw std::runtime_error("boom"); });
  ASSERT_TRUE(started.ok());
  started->join();
  EXPECT_FALSE(started->joinable());
}

}  // namespace
}  // namespace tarnix
