/*
 * Implements the Linux platform by passing each operation on to the shared capture functions,
 * together with the facilities it was built with. Audio needs the loopback facility, and frames
 * need window capture, processes and windows. Each start operation returns an error rather than
 * calling through when a facility it needs is absent. Permissions and the settings page are fixed
 * answers.
 */
#include "capture/linux_platform.hpp"

#include "capture/call_audio.hpp"
#include "capture/call_detection.hpp"
#include "capture/call_window.hpp"

namespace tarnix {

std::vector<DetectedCall> LinuxPlatform::list_calls_now() {
  return tarnix::list_calls_now(*facilities_.sessions, *facilities_.processes, *facilities_.windows);
}

Permissions LinuxPlatform::capture_permissions() {
  return Permissions{PermissionState::NotApplicable, PermissionState::NotApplicable,
                     PermissionState::NotApplicable};
}

void LinuxPlatform::open_mic_settings() {}

Result<std::unique_ptr<CaptureHandle>> LinuxPlatform::start_call_audio(std::optional<DetectedCall> call,
                                                                       std::unique_ptr<AudioSink> sink) {
  // On this path the sink and the call are destroyed, unused, when the function returns.
  if (!facilities_.loopback) return Error("capturing the call's audio is not available on this system");
  return tarnix::start_call_audio(facilities_.loopback, std::move(call), std::move(sink));
}

Result<std::unique_ptr<CaptureHandle>> LinuxPlatform::start_call_frames(DetectedCall call, FrameCallback on_frame) {
  // All three are checked because processes and windows are dereferenced below and window_capture
  // is passed on.
  if (!facilities_.window_capture || !facilities_.processes || !facilities_.windows) {
    return Error("pictures of the call's window are not available on this system");
  }
  return tarnix::start_call_frames(*facilities_.processes, *facilities_.windows, facilities_.window_capture, call,
                                   std::move(on_frame));
}

std::shared_ptr<DesktopPlatform> desktop_platform() {
  // Each call builds a new platform over a fresh system_facilities(), so callers that want one
  // shared object keep the returned pointer.
  return std::make_shared<LinuxPlatform>(system_facilities());
}

}  // namespace tarnix
