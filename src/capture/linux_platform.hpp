#pragma once
#include "capture/desktop_platform.hpp"
#include "platform/facilities.hpp"

namespace tarnix {

// The platform on Linux, over the system's facilities. It holds no connection of its own: each operation
// opens what it needs, so concurrent callers share nothing.
//
// There is no consent store for a native sound-server client, so every permission is "not applicable" and
// no settings page is ever opened.
class LinuxPlatform final : public DesktopPlatform {
 public:
  explicit LinuxPlatform(Facilities facilities) : facilities_(std::move(facilities)) {}

  std::vector<DetectedCall> list_calls_now() override;
  Permissions capture_permissions() override;
  void open_mic_settings() override;
  Result<std::unique_ptr<CaptureHandle>> start_call_audio(std::optional<DetectedCall> call,
                                                          std::unique_ptr<AudioSink> sink) override;
  Result<std::unique_ptr<CaptureHandle>> start_call_frames(DetectedCall call,
                                                           FrameCallback on_frame) override;

 private:
  Facilities facilities_;
};

}  // namespace tarnix
