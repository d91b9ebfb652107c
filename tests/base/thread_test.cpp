#include "base/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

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

// The main thread's name is for the log: the system keeps showing the process by the program's name.
TEST(NamedThread, TheMainThreadsNameIsForTheLogOnly) {
  std::string full;
  char os_name[32] = {};
  std::thread([&] {
    pthread_setname_np(pthread_self(), "tarnix-desktop");
    name_main_thread("main");
    full = current_thread_name();
    pthread_getname_np(pthread_self(), os_name, sizeof os_name);
  }).join();
  EXPECT_EQ(full, "main");
  EXPECT_STREQ(os_name, "tarnix-desktop");
}

TEST(NamedThread, AnExceptionEndsOnlyTheThread) {
  auto started = NamedThread::start("tarnix-test", [](std::stop_token) { throw std::runtime_error("boom"); });
  ASSERT_TRUE(started.ok());
  started->join();
  EXPECT_FALSE(started->joinable());
}

}  // namespace
}  // namespace tarnix
