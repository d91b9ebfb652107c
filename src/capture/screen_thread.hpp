#pragma once
// The screen thread "tarnix-screen": between the call window's pictures and the connection. It keeps the
// newest picture, asks the core whether it is worth sending, has the core make the capture message, and
// offers it to the picture-message queue without waiting.
#include "base/queue_sizes.hpp"
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "capture/capture_handle.hpp"
#include "capture/worker_thread.hpp"
#include "core/client_message.hpp"
#include "core/frame.hpp"

namespace tarnix {

inline constexpr std::chrono::milliseconds PICTURE_WAIT{250};
inline constexpr std::chrono::seconds PICTURE_PERIOD{1};

// The running screen of a listen session. Destroying it stops it as `stop_screen_thread` does.
struct ScreenCapture {
  ScreenCapture() = default;
  ScreenCapture(ScreenCapture&&) noexcept = default;
  ScreenCapture& operator=(ScreenCapture&&) noexcept = default;
  ~ScreenCapture();

  StopFlag stop;
  std::unique_ptr<CaptureHandle> frames;
  std::optional<WorkerThread> screen_thread;
};

// The frame callback's work: a picture goes into the one-slot hand-over, or is dropped when the slot is
// taken or the screen thread is gone.
void offer_frame(Sender<Frame>& handover, Frame frame);

// The screen thread's body.
void forward_call_frames(Receiver<Frame> frames, StopFlag stop, Sender<ClientMessage> pictures,
                         const Clock& clock);

// Stops the pictures first (so no more come), then the screen thread.
void stop_screen_thread(ScreenCapture& screen);

// "Frame(WxH)".
std::string frame_debug(const Frame& frame);

}  // namespace tarnix
