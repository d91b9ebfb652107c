/*
 * Tests three parts of capture: the starting of a worker thread, the audio sink's count of dropped
 * packets, and the screen thread's sending of still pictures. start_thread_capture runs a worker
 * with a report sender and a stop flag. It gives an error when the worker reports one, ends
 * without a report, or stays silent for 15 s of the given clock. A started handle stops and joins
 * the worker on stop() and warns when the worker throws. ManualClock lets the timeouts pass
 * without real waiting, and LogCapture collects the log lines the tests compare.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "capture/audio_sink.hpp"
#include "capture/capture_handle.hpp"
#include "capture/screen_thread.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"

namespace tarnix::testing {
namespace {

using namespace std::chrono_literals;

TEST(StartThreadCapture, AWorkersSetUpErrorComesBackAfterItsThreadEnded) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto handle = start_thread_capture("tarnix-call-audio", [finished](Sender<StartReport> report, StopFlag) {
    report.send(Error("the call has no audio"));
    finished->store(true);
  });
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.error().to_string(), "the call has no audio");
  // The flag is set only after the report was sent, so it holding here shows the error comes back
  // only once the worker's thread has ended.
  EXPECT_TRUE(finished->load());
}

TEST(StartThreadCapture, AWorkerThatEndsWithoutReportIsTold) {
  // The sender is dropped unused, so the starter sees its channel close without any report.
  auto handle = start_thread_capture("tarnix-call-audio", [](Sender<StartReport>, StopFlag) {});
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.error().to_string(), "the capture ended before it started");
}

TEST(StartThreadCapture, AWorkerThatNeverReportsIsLeftToEndByItself) {
  ManualClock clock;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The worker moves the clock itself until it is told to stop: the starter's 15 s pass without real time.
  auto handle = start_thread_capture(
      "tarnix-call-frames",
      [&clock, ended](Sender<StartReport> report, StopFlag stop) {
        // Each pass moves the manual clock by 1 s, so the starter's 15 s run out after about 15
        // passes; the loop then ends only when the stop flag is set.
        while (!stop->load()) {
          clock.advance(1s);
          std::this_thread::sleep_for(1ms);
        }
        report.reset();
        ended->store(true);
      },
      clock);
  ASSERT_FALSE(handle.ok());
  EXPECT_EQ(handle.error().to_string(), "the capture did not start within 15 s");
  // The starter returns without joining, so this waits up to 5000 × 1 ms for the worker to see its
  // stop flag.
  for (int i = 0; i < 5000 && !ended->load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ended->load());
}

TEST(StartThreadCapture, DroppingTheHandleStopsAndJoinsAndAPanicIsWarned) {
  LogCapture log;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto handle = start_thread_capture("tarnix-call-audio", [ended](Sender<StartReport> report, StopFlag stop) {
    report.send(CaptureStarted{});
    while (!stop->load()) std::this_thread::sleep_for(1ms);
    ended->store(true);
    throw std::runtime_error("late failure");
  });
  ASSERT_TRUE(handle.ok());
  handle.value()->stop();
  // No polling is needed: stop() has already waited for the worker's loop to end.
  EXPECT_TRUE(ended->load());
  handle.value()->stop();  // again: only the flag
  handle.value().reset();
  // The worker's exception does not escape its thread; it shows up here as a single Warn line.
  EXPECT_EQ(log.at(LogLevel::Warn), std::vector<std::string>{"a capture's thread panicked"});
}

TEST(StartThreadCapture, AHandleDroppedOnItsOwnWorkerIsNotJoined) {
  auto slot = std::make_shared<std::unique_ptr<CaptureHandle>>();
  auto mutex = std::make_shared<std::mutex>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto handle =
      start_thread_capture("tarnix-call-audio", [slot, mutex, done](Sender<StartReport> report, StopFlag) {
        report.send(CaptureStarted{});
        // The worker spins under the mutex until the test has moved the handle into the slot.
        for (;;) {
          std::lock_guard lock(*mutex);
          if (*slot) break;
        }
        std::lock_guard lock(*mutex);
        // The handle's destructor now runs on the very thread it owns; it must not join it,
        // because a thread cannot join itself.
        slot->reset();  // the worker drops its own handle
        done->store(true);
      });
  ASSERT_TRUE(handle.ok());
  {
    // The lock keeps this move from racing with the worker's check of the slot.
    std::lock_guard lock(*mutex);
    *slot = std::move(handle).value();
  }
  for (int i = 0; i < 5000 && !done->load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(done->load());
}

TEST(AudioSink, WarnsAtTheFirstAndEveryHundredthDrop) {
  LogCapture log;
  // Capacity 1: the first packet is queued, and every later one finds the channel full.
  auto [tx, rx] = bounded_channel<AudioPacket>(1);
  auto sink = new_audio_sink(AUDIO_KIND_CALL, tx);
  // A loud 16 kHz tone: every 1600 samples make one packet.
  std::vector<float> loud(1600 * 201, 0.5f);
  for (std::size_t i = 0; i < loud.size(); i += 2) loud[i] = -0.5f;
  push_audio_samples(*sink, loud, 16000, 1);
  EXPECT_EQ(sink->dropped, 200u);
  EXPECT_EQ(
      log.at(LogLevel::Warn),
      (std::vector<std::string>{"1 audio frame(s) of channel 1 dropped: the connection is too slow",
                                "100 audio frame(s) of channel 1 dropped: the connection is too slow",
                                "200 audio frame(s) of channel 1 dropped: the connection is too slow"}));
  auto first = rx.try_receive();
  ASSERT_TRUE(first);
  // One kind byte, then two bytes per sample: 1 + 2 × 1600 = 3201.
  EXPECT_EQ(first.item->size(), 1 + 2 * 1600u);
  EXPECT_EQ((*first.item)[0], AUDIO_KIND_CALL);
  rx.close();
  // Once the receiver is closed, a failed send is not counted as a drop, so the count stays at 200
  // and no fourth warning appears.
  push_audio_samples(*sink, loud, 16000, 1);  // nobody listens: dropped silently
  EXPECT_EQ(sink->dropped, 200u);
  EXPECT_EQ(log.at(LogLevel::Warn).size(), 3u);
}

Frame solid(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  // The product is taken in std::size_t, so w × h × 4 is not limited to 32 bits.
  return Frame{std::vector<std::uint8_t>(std::size_t{w} * h * 4, v), w, h};
}

TEST(ScreenThread, SendsAStillPictureOnceAndSkipsBrokenOnes) {
  LogCapture log;
  ManualClock clock;
  auto [frames_tx, frames_rx] = bounded_channel<Frame>(1);
  auto [pictures_tx, pictures_rx] = bounded_channel<ClientMessage>(PICTURE_QUEUE_CAPACITY);
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  std::thread screen([&, rx = std::move(frames_rx), tx = std::move(pictures_tx)]() mutable {
    forward_call_frames(std::move(rx), stop, std::move(tx), clock);
  });
  auto deliver = [&](Frame f) {
    while (frames_tx.try_send(f) == TrySend::Full) std::this_thread::sleep_for(1ms);
  };
  deliver(solid(64, 36, 200));
  // A 64×36 frame needs 64 × 36 × 4 = 9216 bytes, and 10 bytes fall short, so the thread skips it
  // and logs it at Debug.
  deliver(Frame{std::vector<std::uint8_t>(10), 64, 36});  // not whole
  // The picture must stand still for 1.5 s; the thread looks at it again each second without new frames.
  for (int i = 0; i < 40 && pictures_rx.size() == 0; ++i) {
    clock.advance(250ms);
    std::this_thread::sleep_for(2ms);
  }
  auto sent = pictures_rx.receive_for(10s);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(std::holds_alternative<ClientMessage::Capture>(sent.item->kind));
  // Dropping the last frame sender closes the channel, which ends forward_call_frames, so join
  // returns.
  frames_tx.reset();  // the frames worker ended: the screen thread ends too
  screen.join();
  const auto debug = log.at(LogLevel::Debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "a frame that is not whole: Frame(64x36)"), debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "a capture of the call's window (64\xC3\x97"
                      "36)"),
            debug.end());
}

}  // namespace
}  // namespace tarnix::testing
