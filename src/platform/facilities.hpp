#pragma once
// The system's facilities for capture, made by the implementation built for this system. Each object is
// stateless between calls (it opens its own connections per call) and may be used from several threads.
#include <memory>

#include "platform/audio_input.hpp"
#include "platform/call_sources.hpp"
#include "platform/loopback.hpp"
#include "platform/window_capture.hpp"

namespace tarnix {

struct Facilities {
  std::shared_ptr<AudioInputLayer> audio_input;
  std::shared_ptr<SessionSource> sessions;
  std::shared_ptr<ProcessSource> processes;
  std::shared_ptr<WindowSource> windows;
  std::shared_ptr<LoopbackBackend> loopback;
  std::shared_ptr<WindowCaptureSource> window_capture;
};

Facilities system_facilities();

}  // namespace tarnix
