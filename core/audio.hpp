#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace tarnix {

// What the server takes: mono, 16000 Hz, signed 16-bit, in chunks of 100 ms.
inline constexpr std::uint32_t AUDIO_RATE_HZ = 16000;
inline constexpr std::size_t AUDIO_CHUNK_SAMPLES = 1600;

// The silence gate keeps the 300 ms before sound and sends 1.5 s after it.
inline constexpr std::size_t GATE_PREROLL_CHUNKS = 3;
inline constexpr std::uint64_t GATE_HANGOVER_CHUNKS = 15;
inline constexpr float GATE_THRESHOLD = 0.005f;

// The resampler's kernel is sampled at this many points per input sample.
inline constexpr std::size_t RESAMPLER_PHASES = 128;
// The kernel's cutoff, in cycles per input sample before scaling by the rate ratio.
inline constexpr double RESAMPLER_CUTOFF = 0.425;

// One binary message to the server: the stream kind byte, then the samples as 16-bit little-endian
// integers. An empty one is no packet: the capture side uses it to mark the end of a source's audio.
using AudioPacket = std::vector<std::uint8_t>;

// Holds back quiet chunks: nothing goes out during a long silence, but the chunks just before sound and a
// while after it do.
struct SilenceGate {
  std::deque<std::vector<std::int16_t>> preroll;  // oldest first, at most GATE_PREROLL_CHUNKS
  std::uint64_t quiet_chunks = UINT64_MAX;        // saturates; starts as though always quiet
  float threshold = GATE_THRESHOLD;
  bool open = false;
};

// A windowed-sinc sample-rate converter (Blackman window, 16 zero crossings a side) whose outputs sit at
// exact positions k * in_rate / out_rate of the input and come out H input samples late.
struct Resampler {
  std::vector<float> table;      // the kernel at RESAMPLER_PHASES points per input sample, H*128 + 2 entries
  std::vector<float> history;    // the input samples that later outputs still need
  std::uint64_t half_width = 0;  // H; 0 for a pass-through
  std::int64_t base = 0;         // stream index of history[0]
  std::int64_t pos = 0;          // integer part of the next output's input position
  std::uint64_t frac = 0;        // its fractional part, in units of 1/out_rate
  std::uint32_t in_rate = 1;
  std::uint32_t out_rate = 1;

  // Working storage. An output's 2H weights depend only on its `frac`, and the fractions a stream
  // visits are the multiples of `phase_unit` below out_rate: for the usual rates there are few of them, so
  // their weights and weight sums are computed once here. When there would be too many, `phase_weights`
  // holds scratch rows filled per output instead (`phases_cached` false).
  std::vector<float> phase_weights;
  std::vector<float> phase_sums;
  std::uint64_t phase_unit = 1;
  bool phases_cached = false;
};

// The chain of one capture source, from device buffers to packets.
struct AudioProcessor {
  std::vector<float> mono;          // the current buffer down-mixed; storage reused
  std::vector<float> resampled;     // the current buffer at AUDIO_RATE_HZ; storage reused
  std::vector<std::int16_t> chunk;  // the chunk being filled; carries over between pushes
  SilenceGate gate;
  std::optional<Resampler> resampler;  // made at the first push, made afresh when the rate changes
  std::uint8_t kind = 0;               // 0 microphone, 1 call audio; the first byte of every packet
};

AudioProcessor new_audio_stream(std::uint8_t kind);

// Runs one device buffer (interleaved by channel) through the chain and gives the packets it completed, in
// sending order. A rate or channel count of 0 leaves everything untouched. Allocates only when a chunk is
// complete (once the reused buffers have grown to the device's buffer size).
std::vector<AudioPacket> push_audio_samples(AudioProcessor& processor, std::span<const float> samples,
                                            std::uint32_t rate, std::uint16_t channels);

Resampler resampler_new(std::uint32_t in_rate, std::uint32_t out_rate);

// Appends to `output` every output sample that the input so far allows.
void resampler_process(Resampler& resampler, std::span<const float> input, std::vector<float>& output);

// Takes one chunk and gives the chunks to send now, in order: none, the chunk alone, or the held chunks
// followed by it.
std::vector<std::vector<std::int16_t>> silence_gate_push(SilenceGate& gate, std::vector<std::int16_t> chunk);

AudioPacket audio_packet(std::uint8_t kind, std::span<const std::int16_t> samples);

// One sample in [-1, 1] as a 16-bit integer: rounded half away from zero, so 0.5 gives 16384. A value
// outside the range is clamped to it; NaN, which the resampler can make from overflowing input, gives 0.
std::int16_t sample_to_i16(float value);

}  // namespace tarnix
