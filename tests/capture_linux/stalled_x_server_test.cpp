// An X server that stops answering: the desktop's Xvfb stopped with SIGSTOP still takes connections (the
// kernel queues them) but answers nothing, as a hung compositor does. Window listing, the capture thread's
// start of a listen session and a running picture worker must all give up within their limits.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/linux/proc_processes.hpp"
#include "platform/linux/x11_connection.hpp"
#include "platform/linux/x11_windows.hpp"
#include "tests/capture_linux/session_support.hpp"
#include "tests/harness/harness.hpp"

namespace tarnix::testing {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

std::int64_t ms_since(SteadyClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t).count();
}

// The desktop's X server (a child of this test process), stopped while this lives.
class StalledX {
 public:
  StalledX() {
    auto snapshot = ProcProcesses().snapshot();
    if (snapshot) {
      for (const auto& [pid, entry] : *snapshot) {
        if (entry.parent == static_cast<std::uint32_t>(getpid()) && entry.exe == "Xvfb") xvfb_ = pid;
      }
    }
    if (xvfb_ > 0) kill(static_cast<pid_t>(xvfb_), SIGSTOP);
  }
  ~StalledX() { resume(); }
  bool stalled() const { return xvfb_ > 0; }
  void resume() {
    if (xvfb_ > 0) kill(static_cast<pid_t>(xvfb_), SIGCONT);
    xvfb_ = 0;
  }

 private:
  std::uint32_t xvfb_ = 0;
};

bool lists_window_of(pid_t pid) {
  for (const WindowInfo& w : X11Windows().list_windows()) {
    if (w.pid == static_cast<std::uint32_t>(pid)) return true;
  }
  return false;
}

class StalledXServer : public ::testing::Test {
 protected:
  void SetUp() override {
    zoom_ = Desktop::get().helper("zoom", {"--play", "440", "--window", "Zoom Meeting"});
    call_ = DetectedCall{"zoom", "zoom", "Zoom Meeting", static_cast<std::uint32_t>(zoom_.pid())};
    ASSERT_TRUE(eventually([&] { return lists_window_of(zoom_.pid()); }));
  }
  void TearDown() override {
    // Once the server answers again, so does a connection given up on, and new ones are made again.
    EXPECT_TRUE(eventually([&] { return lists_window_of(zoom_.pid()); }, 15s))
        << "the windows after the stall";
  }

  Process zoom_;
  DetectedCall call_;
};

TEST_F(StalledXServer, WindowListingGivesUpAndTheNextOneDoesNotWaitAgain) {
  StalledX x;
  ASSERT_TRUE(x.stalled());
  auto started = SteadyClock::now();
  EXPECT_TRUE(X11Windows().list_windows().empty());
  const auto first = ms_since(started);
  started = SteadyClock::now();
  EXPECT_TRUE(X11Windows().list_windows().empty());
  const auto second = ms_since(started);
  std::cout << "a listing gave up after " << first << " ms, the next one after " << second << " ms\n";
  EXPECT_LT(first, (X11_CONNECT_LIMIT + X11_ANSWER_LIMIT + 2s).count());
  EXPECT_LT(second, 1000);
}

TEST_F(StalledXServer, TheCaptureThreadStartsTheSessionWithoutTheWindow) {
  DrainedSession session;
  StalledX x;
  ASSERT_TRUE(x.stalled());
  const auto started = SteadyClock::now();
  session.send(CaptureCommand::StartListening{1, call_, true});
  const auto status = session.next_status(30s);
  const auto took = ms_since(started);
  std::cout << "the session's status came " << took << " ms after it was asked for\n";
  ASSERT_TRUE(status) << "the capture thread hung on the X server";
  EXPECT_LT(took, std::chrono::duration_cast<std::chrono::milliseconds>(CAPTURE_START_TIMEOUT).count());
  EXPECT_TRUE(status->system);
  EXPECT_FALSE(status->screen);
  const auto* problem = session.problem_of(CaptureSource::Screen);
  ASSERT_NE(problem, nullptr);
  EXPECT_EQ(problem->message, "Zoom has no window on the screen");
}

TEST_F(StalledXServer, APictureWorkerWhoseServerStopsAnsweringEndsAndTellsTheSession) {
  DrainedSession session;
  session.send(CaptureCommand::StartListening{2, call_, true});
  const auto running = session.next_status(30s);
  ASSERT_TRUE(running);
  ASSERT_TRUE(running->screen);
  std::this_thread::sleep_for(500ms);

  StalledX x;
  ASSERT_TRUE(x.stalled());
  const auto stalled_at = SteadyClock::now();
  const auto after = session.next_status(30s);
  const auto took = ms_since(stalled_at);
  std::cout << "the pictures were dropped " << took << " ms after the X server stopped answering\n";
  ASSERT_TRUE(after) << "the picture worker hung on the X server";
  EXPECT_FALSE(after->screen);
  EXPECT_TRUE(after->system);
  const auto* problem = session.problem_of(CaptureSource::Screen);
  ASSERT_NE(problem, nullptr);
  EXPECT_EQ(problem->message, "Stopped seeing Zoom's window: the X server did not answer in time");
}

}  // namespace
}  // namespace tarnix::testing
