/*
 * Runs the screen thread's loop: frames arrive through the hand-over channel, the newest whole one
 * is kept with its fingerprint, and should_send_frame decides from that fingerprint and the
 * milliseconds since the start whether a capture message is made. Each wait lasts at most
 * PICTURE_WAIT, so a kept frame is reconsidered about once per PICTURE_PERIOD when no new frame
 * comes. stop_screen_thread stops the frame source before flagging and joining the thread.
 */
#include "capture/screen_thread.hpp"

#include <variant>

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/screen.hpp"

namespace tarnix {

ScreenCapture::~ScreenCapture() {
  stop_screen_thread(*this);
}

void offer_frame(Sender<Frame>& handover, Frame frame) {
  // The send result is ignored: a full slot or a gone receiver drops the frame.
  handover.try_send(std::move(frame));
}

std::string frame_debug(const Frame& frame) {
  return fmt::format("Frame({}x{})", frame.width, frame.height);
}

void forward_call_frames(Receiver<Frame> frames, StopFlag stop, Sender<ClientMessage> pictures,
                         const Clock& clock) {
  const Instant start = clock.now();
  FrameSendState state;
  std::optional<Frame> kept;
  FrameFingerprint kept_fingerprint{};
  Instant last_considered = start;

  auto consider = [&] {
    const Instant now = clock.now();
    // Updated on every consideration, sent or not, so an idle kept frame is asked about again no
    // sooner than one second later.
    last_considered = now;
    const auto ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
    if (!should_send_frame(state, kept_fingerprint, ms)) return;
    auto message = capture_message_for_frame(kept->width, kept->height, kept->data);
    if (auto* error = std::get_if<PictureError>(&message)) {
      log_warn(LOG_CAPTURE, "the call's window could not be captured: {}", error->message);
      return;
    }
    log_debug(LOG_CAPTURE, "a capture of the call's window ({}\xC3\x97{})", kept->width, kept->height);
    // try_send never waits, so a busy connection costs one capture, not the loop's pace.
    if (pictures.try_send(std::get<ClientMessage>(std::move(message))) != TrySend::Sent) {
      log_debug(LOG_CAPTURE, "a capture was dropped: the connection is busy");
    }
  };

  while (!stop->load()) {
    Recv<Frame> r = frames.receive_until(clock, clock.now() + PICTURE_WAIT);
    // Every frame sender is gone, so no frame can come any more.
    if (r.status == RecvStatus::Disconnected) break;
    if (r.status != RecvStatus::Item) {
      // For example, with one frame kept at 0 ms and no more arriving, the 250 ms waits repeat
      // until about 1000 ms have passed, then it is considered again.
      if (kept && clock.now() - last_considered >= PICTURE_PERIOD) consider();
      continue;
    }
    Frame& frame = *r.item;
    const auto fingerprint = frame_fingerprint(frame.width, frame.height, frame.data);
    // A frame that is not whole is skipped, and the previously kept frame stays.
    if (!fingerprint) {
      log_debug(LOG_CAPTURE, "a frame that is not whole: {}", frame_debug(frame));
      continue;
    }
    kept = std::move(frame);
    kept_fingerprint = *fingerprint;
    consider();
  }
}

void stop_screen_thread(ScreenCapture& screen) {
  if (screen.frames) {
    std::unique_ptr<CaptureHandle> frames = std::move(screen.frames);
    frames->stop();
  }
  // The loop checks this flag after each wait, so it ends within about PICTURE_WAIT.
  if (screen.stop) screen.stop->store(true);
  if (screen.screen_thread) {
    std::optional<WorkerThread> thread = std::move(screen.screen_thread);
    // A moved-from optional stays engaged, so it is emptied explicitly to make a second stop do
    // nothing.
    screen.screen_thread.reset();
    if (thread->join()) log_warn(LOG_CAPTURE, "the screen thread panicked");
  }
}

}  // namespace tarnix
