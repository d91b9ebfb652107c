// A whole listen session on the real platform: the call's tone in the call-audio packets, and one picture of
// the call's window once it has been still.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "capture/capture_thread.hpp"
#include "capture/linux_platform.hpp"
#include "tests/capture_linux/session_support.hpp"
#include "tests/harness/harness.hpp"

namespace tarnix::testing {
namespace {

using namespace std::chrono_literals;

TEST(ListenSession, TheCallsToneAndOnePictureOfItsStillWindow) {
  Process zoom = Desktop::get().helper(
      "zoom", {"--play", "440", "--size", "320x240", "--color", "2080c0", "--window", "Zoom Meeting"});
  Process other = Desktop::get().helper("other", {"--play", "1000"});
  auto audio = bounded_channel<AudioPacket>(AUDIO_QUEUE_CAPACITY);
  auto pictures = bounded_channel<ClientMessage>(PICTURE_QUEUE_CAPACITY);
  auto events = unbounded_channel<CoreEvent>();
  auto thread = start_capture_thread(desktop_platform(), std::move(audio.sender), std::move(pictures.sender),
                                     std::move(events.sender));
  ASSERT_TRUE(thread.ok());
  const DetectedCall call{"zoom", "zoom", "Zoom Meeting", static_cast<std::uint32_t>(zoom.pid())};
  send_capture_command(*thread, CaptureCommand{CaptureCommand::StartListening{1, call, true}});

  std::optional<CoreEvent::CaptureStatus> status;
  while (!status) {
    auto e = events.receiver.receive_for(15s);
    ASSERT_TRUE(e) << "no status";
    if (auto* s = std::get_if<CoreEvent::CaptureStatus>(&e.item->kind)) status = *s;
  }
  EXPECT_TRUE(status->system);
  EXPECT_TRUE(status->screen);

  // The window does not change: after it has been still for the send decision's time, one capture.
  const auto started = std::chrono::steady_clock::now();
  std::vector<double> call_audio;
  std::vector<ClientMessage::Capture> captures;
  while (std::chrono::steady_clock::now() - started < 4s) {
    if (auto a = audio.receiver.receive_for(20ms)) append_samples(*a.item, AUDIO_KIND_CALL, call_audio);
    if (auto p = pictures.receiver.try_receive()) {
      if (auto* c = std::get_if<ClientMessage::Capture>(&p.item->kind)) captures.push_back(*c);
    }
  }
  stop_capture_thread(*thread);

  ASSERT_GE(call_audio.size(), 8000u);
  const std::vector<double> tail(call_audio.end() - 8000, call_audio.end());
  EXPECT_GT(tone_power(tail, 440), 1000.0);
  EXPECT_GT(tone_power(tail, 440), 100 * tone_power(tail, 1000));
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_EQ(captures[0].width, 320u);
  EXPECT_EQ(captures[0].height, 240u);
  EXPECT_FALSE(captures[0].data.empty());
}

}  // namespace
}  // namespace tarnix::testing
