// A meeting app in a pid namespace of its own, as Flatpak runs one: the stand-in app started under
// `unshare --pid`, so that it knows itself (and names itself to the sound server) as process 1.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>

#include "capture/call_audio.hpp"
#include "capture/capture_thread.hpp"
#include "capture/linux_platform.hpp"
#include "platform/linux/proc_processes.hpp"
#include "platform/linux/pulse_loopback.hpp"
#include "tests/capture_linux/session_support.hpp"
#include "tests/harness/harness.hpp"
#include "tests/support/log_capture.hpp"

namespace tarnix::testing {
namespace {

using namespace std::chrono_literals;

// The user nobody, whose processes are another user's to a test that runs as root.
constexpr uid_t NOBODY = 65534;

class SandboxedApp {
 public:
  // `detached`: no descendant of the test process (an app the user started); else one of its children.
  // `user`: run by that user instead of the test's, in a user namespace of its own as well (`unshare
  // -Urpf`, as any user may), so that it too knows itself as process 1.
  SandboxedApp(const std::string& name, const std::vector<std::string>& args, bool detached = true,
               std::optional<uid_t> user = std::nullopt) {
    std::vector<std::string> argv;
    if (user) {
      const std::string id = std::to_string(*user);
      argv = {"setpriv", "--reuid=" + id, "--regid=" + id,  "--clear-groups",
              "unshare", "--user",        "--map-root-user"};
    } else {
      argv = {"unshare"};
    }
    const std::vector<std::string> sandbox{"--pid", "--fork", "--mount-proc", "--kill-child",
                                           helper_path(name)};
    argv.insert(argv.end(), sandbox.begin(), sandbox.end());
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions options;
    options.detached = detached;
    options.wait_ready = true;
    outer_ = spawn(argv, options);
    // The app is unshare's one child.
    auto snapshot = ProcProcesses().snapshot();
    if (snapshot) {
      for (const auto& [pid, entry] : *snapshot) {
        if (entry.parent == static_cast<std::uint32_t>(outer_.pid())) pid_ = static_cast<pid_t>(pid);
      }
    }
  }
  ~SandboxedApp() {
    // unshare waits for its child with the ending signals blocked: the app itself is told to end.
    if (pid_ > 0) kill(pid_, SIGTERM);
    outer_.stop();
  }

  // Its process id here.
  pid_t pid() const { return pid_; }
  // The id it knows itself by.
  std::uint32_t own_id() const {
    const auto ids = parse_ns_pids(status());
    return ids ? ids->back() : 0;
  }
  // Its real user id.
  std::optional<std::uint32_t> user() const { return parse_real_uid(status()); }

 private:
  std::string status() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  Process outer_;
  pid_t pid_ = 0;
};

// A sandboxed Zoom in a call: listed under its process here, heard alone and its window pictured.
void expect_sandboxed_call_listed_heard_and_pictured() {
  Desktop& desktop = Desktop::get();
  const std::uint32_t mic = desktop.load_test_mic();
  SandboxedApp zoom("zoom", {"--record", "testmic", "--play", "440", "--size", "320x240", "--color", "2080c0",
                             "--window", "Zoom Meeting"});
  ASSERT_GT(zoom.pid(), 1);
  // What makes it a sandboxed app: it knows itself as 1, and its streams say 1.
  ASSERT_EQ(zoom.own_id(), 1u);
  const std::string outputs = desktop.pactl({"list", "source-outputs"});
  ASSERT_NE(outputs.find("application.process.id = \"1\""), std::string::npos) << outputs;
  Process other = desktop.helper("other", {"--play", "1000"});

  std::shared_ptr<DesktopPlatform> platform = desktop_platform();
  std::optional<DetectedCall> call;
  eventually([&] {
    for (const DetectedCall& c : platform->list_calls_now()) {
      if (c.pid == static_cast<std::uint32_t>(zoom.pid()) && c.title) call = c;
    }
    return call.has_value();
  });
  ASSERT_TRUE(call.has_value()) << "not listed under " << zoom.pid();
  EXPECT_EQ(call->app, "zoom");
  EXPECT_EQ(call->file_name, "zoom");
  EXPECT_EQ(call->title, "Zoom Meeting");

  LogCapture log;
  auto audio = bounded_channel<AudioPacket>(AUDIO_QUEUE_CAPACITY);
  auto pictures = bounded_channel<ClientMessage>(PICTURE_QUEUE_CAPACITY);
  auto events = unbounded_channel<CoreEvent>();
  auto thread = start_capture_thread(platform, std::move(audio.sender), std::move(pictures.sender),
                                     std::move(events.sender));
  ASSERT_TRUE(thread.ok());
  send_capture_command(*thread, CaptureCommand{CaptureCommand::StartListening{1, *call, true}});
  std::optional<CoreEvent::CaptureStatus> status;
  while (!status) {
    auto e = events.receiver.receive_for(20s);
    ASSERT_TRUE(e) << "no status";
    if (auto* s = std::get_if<CoreEvent::CaptureStatus>(&e.item->kind)) status = *s;
  }
  EXPECT_TRUE(status->system);
  EXPECT_TRUE(status->screen) << "its window was not found";

  std::vector<double> call_audio;
  std::vector<ClientMessage::Capture> captures;
  const auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < 4s) {
    if (auto a = audio.receiver.receive_for(20ms)) append_samples(*a.item, AUDIO_KIND_CALL, call_audio);
    if (auto p = pictures.receiver.try_receive()) {
      if (auto* c = std::get_if<ClientMessage::Capture>(&p.item->kind)) captures.push_back(*c);
    }
  }
  stop_capture_thread(*thread);
  desktop.unload_module(mic);

  EXPECT_TRUE(
      log.contains("Hearing Zoom alone (process " + std::to_string(zoom.pid()) + " and its children)"));
  ASSERT_GE(call_audio.size(), 8000u);
  const std::vector<double> tail(call_audio.end() - 8000, call_audio.end());
  EXPECT_GT(tone_power(tail, 440), 1000.0);
  EXPECT_GT(tone_power(tail, 440), 100 * tone_power(tail, 1000)) << "another app's sound in the call's";
  ASSERT_FALSE(captures.empty()) << "no picture of its window";
  EXPECT_EQ(captures[0].width, 320u);
  EXPECT_EQ(captures[0].height, 240u);
}

TEST(SandboxedApp, IsListedUnderItsProcessHereHeardAloneAndItsWindowPictured) {
  expect_sandboxed_call_listed_heard_and_pictured();
}

// Two users of one computer may run the same sandboxed app. The other user's knows itself as process 1
// too, but the sound server is this user's: the other's hides nothing.
TEST(SandboxedApp, AnotherUsersSandboxOfTheSameAppHidesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "starting a process as another user needs root";
  SandboxedApp other_users("zoom", {}, true, NOBODY);
  ASSERT_GT(other_users.pid(), 1);
  ASSERT_EQ(other_users.own_id(), 1u);
  ASSERT_EQ(other_users.user(), NOBODY);
  expect_sandboxed_call_listed_heard_and_pictured();
}

// The whole computer but this program: a sandboxed app this program started is this program's own sound,
// though its streams name process 1.
TEST(SandboxedApp, StartedByThisProgramIsLeftOutOfEverythingButThisProgram) {
  SandboxedApp own("other", {"--play", "1000"}, /*detached=*/false);
  ASSERT_EQ(own.own_id(), 1u);
  Process zoom = Desktop::get().helper("zoom", {"--play", "440"});
  auto [tx, rx] = bounded_channel<AudioPacket>(AUDIO_QUEUE_CAPACITY);
  auto handle =
      start_call_audio(std::make_shared<PulseLoopback>(), std::nullopt, new_audio_sink(AUDIO_KIND_CALL, tx));
  ASSERT_TRUE(handle.ok()) << handle.error().to_string();
  std::vector<double> heard;
  const auto started = std::chrono::steady_clock::now();
  // Until the other app is heard (a null output's monitor starts late), then one more second.
  std::optional<std::chrono::steady_clock::time_point> from;
  while (std::chrono::steady_clock::now() - started < 10s) {
    if (auto a = rx.receive_for(20ms)) append_samples(*a.item, AUDIO_KIND_CALL, heard);
    if (!from && heard.size() >= 1600 &&
        tone_power(std::vector<double>(heard.end() - 1600, heard.end()), 440) > 10000.0) {
      from = std::chrono::steady_clock::now();
    }
    if (from && std::chrono::steady_clock::now() - *from > 1s) break;
  }
  (*handle)->stop();
  ASSERT_TRUE(from) << "the other app was not heard";
  const std::vector<double> tail(heard.end() - 8000, heard.end());
  EXPECT_GT(tone_power(tail, 440), 100 * tone_power(tail, 1000))
      << "this program's own sandboxed child was heard";
}

}  // namespace
}  // namespace tarnix::testing
