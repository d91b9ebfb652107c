/*
 * Runs each delivered buffer through the audio chain and offers every packet to the queue without
 * waiting. Only a full queue counts as a drop, logged on the first drop and then on every
 * hundredth.
 */
#include "capture/audio_sink.hpp"

#include "base/log.hpp"

namespace tarnix {

std::unique_ptr<AudioSink> new_audio_sink(std::uint8_t kind, Sender<AudioPacket> audio_tx) {
  auto sink = std::make_unique<AudioSink>();
  sink->processor = new_audio_stream(kind);
  sink->audio_tx = std::move(audio_tx);
  sink->channel = kind;
  return sink;
}

void push_audio_samples(AudioSink& sink, std::span<const float> samples, std::uint32_t rate,
                        std::uint16_t channels) {
  for (AudioPacket& packet : push_audio_samples(sink.processor, samples, rate, channels)) {
    // Closed counts as delivered: nobody listens, so nothing is lost to slowness.
    if (sink.audio_tx.try_send(std::move(packet)) != TrySend::Full) continue;  // sent, or nobody listens
    ++sink.dropped;
    // Drops 1, 100, 200 and so on are logged, keeping a long backlog from flooding the log.
    if (sink.dropped == 1 || sink.dropped % 100 == 0) {
      log_warn(LOG_CAPTURE, "{} audio frame(s) of channel {} dropped: the connection is too slow",
               sink.dropped, sink.channel);
    }
  }
}

}  // namespace tarnix
