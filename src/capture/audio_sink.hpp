#pragma once
// The consumer of one audio source's sound: each delivered buffer goes through the core's audio chain and
// the finished packets onto the bounded audio queue, without ever waiting for the connection.
#include "base/queue_sizes.hpp"
#include <cstdint>
#include <memory>
#include <span>

#include "base/channel.hpp"
#include "core/audio.hpp"

namespace tarnix {


inline constexpr std::uint8_t AUDIO_KIND_MIC = 0;
inline constexpr std::uint8_t AUDIO_KIND_CALL = 1;

struct AudioSink {
  AudioProcessor processor;
  Sender<AudioPacket> audio_tx;
  std::uint64_t dropped = 0;  // packets lost to a full queue; never reset
  std::uint8_t channel = 0;
};

std::unique_ptr<AudioSink> new_audio_sink(std::uint8_t kind, Sender<AudioPacket> audio_tx);

// One buffer of interleaved samples at `rate` with `channels` channels.
void push_audio_samples(AudioSink& sink, std::span<const float> samples, std::uint32_t rate,
                        std::uint16_t channels);

}  // namespace tarnix
