#pragma once
#include <cstdint>
#include <optional>

#include "platform/loopback.hpp"

namespace tarnix {

// Loopbacks over the sound server (PulseAudio, or PipeWire's PulseAudio service).
//
// The server has no one object that hears a process tree, so a process loopback is built of taps: each
// playback stream (sink-input) whose client is a process of the target is recorded alone, through a
// monitor stream of that one stream, at 48 kHz stereo floats, and the taps are mixed into one stream.
// New playback streams are tapped as they appear; a tap that the server ends because its stream moved to
// another output is made again at once. The default speakers are the default output's monitor, pinned to
// that output: when it goes away the device is gone.
//
// A playback stream belongs to the process its client names (stream_owner_pid): a sandboxed app's id of
// its own pid namespace is mapped to its process here, so its sound is heard as the call app's.
//
// Every wait for the server (the connection, a stream getting ready, an answer) has a time limit, so a
// server that does not answer fails the loopback instead of holding its worker.
class PulseLoopback final : public LoopbackBackend {
 public:
  std::optional<std::string> build_number() override { return std::nullopt; }
  Result<std::unique_ptr<LoopbackClient>> open(const LoopbackTarget& target) override;
};

// Whether `ancestor` is `pid` itself or one of its ancestors, by the parent links of /proc (at most 64).
bool process_descends_from(std::uint32_t pid, std::uint32_t ancestor);

}  // namespace tarnix
