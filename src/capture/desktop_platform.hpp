#pragma once
// The table of operations through which capture reaches the system: the calls going on, the capture
// permissions, the microphone settings page, the call's audio and the call window's pictures. One object,
// shared, stateless, callable from several threads at once.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "capture/audio_sink.hpp"
#include "capture/capture_handle.hpp"
#include "capture/permissions.hpp"
#include "core/detected_call.hpp"
#include "core/frame.hpp"

namespace tarnix {

using FrameCallback = std::function<void(Frame)>;

class DesktopPlatform {
 public:
  virtual ~DesktopPlatform() = default;
  virtual std::vector<DetectedCall> list_calls_now() = 0;
  virtual Permissions capture_permissions() = 0;
  virtual void open_mic_settings() = 0;
  // No call: the whole computer.
  virtual Result<std::unique_ptr<CaptureHandle>> start_call_audio(std::optional<DetectedCall> call,
                                                                  std::unique_ptr<AudioSink> sink) = 0;
  virtual Result<std::unique_ptr<CaptureHandle>> start_call_frames(DetectedCall call,
                                                                   FrameCallback on_frame) = 0;
};

// The platform of the system the program was built for.
std::shared_ptr<DesktopPlatform> desktop_platform();

}  // namespace tarnix
