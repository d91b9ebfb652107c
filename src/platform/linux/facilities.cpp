/*
 * Builds the Linux Facilities from PulseAudio, /proc and X11 implementations, a fresh shared
 * object of each on every call; the braces fill members by position, so their order must follow
 * the struct's.
 */
#include "platform/facilities.hpp"

#include "platform/linux/proc_processes.hpp"
#include "platform/linux/pulse_input.hpp"
#include "platform/linux/pulse_loopback.hpp"
#include "platform/linux/pulse_sessions.hpp"
#include "platform/linux/x11_window_capture.hpp"
#include "platform/linux/x11_windows.hpp"

namespace tarnix {

Facilities system_facilities() {
  return Facilities{std::make_shared<PulseAudioInput>(), std::make_shared<PulseSessions>(),
                    std::make_shared<ProcProcesses>(), std::make_shared<X11Windows>(),
                    std::make_shared<PulseLoopback>(), std::make_shared<X11WindowCaptureSource>()};
}

}  // namespace tarnix
