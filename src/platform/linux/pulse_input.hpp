#pragma once
#include "platform/audio_input.hpp"

namespace tarnix {

// The audio input layer over the sound server (PulseAudio, or PipeWire's PulseAudio service).
//
// Devices are the server's sources; a monitor of an output is no capture device, and a default source that
// is a monitor counts as no default (its sound would be the speakers', not the user's voice). Streams
// always deliver 32-bit floats in the source's rate and channel count (the server converts), and are
// pinned to their source: when it goes away the stream fails and the error says so, instead of the server
// quietly moving it to another source.
class PulseAudioInput final : public AudioInputLayer {
 public:
  std::optional<std::vector<AudioDevice>> devices() override;
  StreamResult<std::optional<AudioDevice>> default_capture() override;
  StreamResult<InputConfig> default_input_config(const AudioDevice& device) override;
  StreamResult<std::unique_ptr<InputStream>> build_input_stream(const AudioDevice& device,
                                                                const InputConfig& config, InputData data,
                                                                InputErrorHandler error) override;
};

// The stream error for a sound-server error code: the known kinds carry no message of their own, so the
// user reads the kind's sentence; anything else is a backend error with the server's text.
StreamError pulse_stream_error(int code);

}  // namespace tarnix
