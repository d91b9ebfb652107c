/*
 * Turns a capture device's float buffers into the server's packets: each interleaved buffer is
 * averaged to mono, converted to AUDIO_RATE_HZ by a windowed-sinc Resampler, rounded to 16-bit
 * samples and cut into AUDIO_CHUNK_SAMPLES chunks, and each full chunk passes the SilenceGate
 * before being framed with the stream's kind byte. An AudioProcessor carries the partly filled
 * chunk, the gate and the resampler between buffers. The resampler's history, base, pos and frac
 * let one output draw on input from several buffers, and resampler_new must set them up before
 * resampler_process runs.
 */
#include "core/audio.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <utility>

namespace tarnix {
namespace {

// Outputs computed side by side: each keeps its own serial sum, so the result is the same as one at a
// time, but the additions of different outputs overlap instead of waiting on each other.
constexpr std::size_t BATCH = 4;

// Above this many floats the weights of every phase are not kept (only odd rates get there: 44100 Hz needs
// 160 phases of 104 weights).
constexpr std::uint64_t MAX_CACHED_WEIGHTS = std::uint64_t{1} << 16;

// Room for the history beyond the kernel's 2H samples, so that usual device buffers never grow it.
constexpr std::size_t HISTORY_SLACK = 8192;

// The 2H weights of an output whose position has the fractional part frac / out_rate, and their sum, added
// in the same order as the output's accumulator.
float compute_weights(const Resampler& r, std::uint64_t frac, float* out) {
  const auto h = static_cast<std::int64_t>(r.half_width);
  const double t = static_cast<double>(frac) / static_cast<double>(r.out_rate);
  const std::size_t size = r.table.size();
  float sum = 0.0f;
  for (std::int64_t j = 0; j < 2 * h; ++j) {
    // Tap j multiplies input sample pos - h + 1 + j, whose distance from the output position pos +
    // t is h - 1 - j + t; the kernel is even, so it is looked up by the absolute distance.
    const double u = std::fabs(static_cast<double>(h - 1 - j) + t);
    const double p = u * static_cast<double>(RESAMPLER_PHASES);
    const auto k = static_cast<std::size_t>(p);  // p >= 0, so truncation is the floor
    float w = 0.0f;
    // u never exceeds h for these taps, so k + 1 stays below h * 128 + 2; the weight is linearly
    // interpolated between the two nearest table points.
    if (k + 1 < size) {
      const float a = r.table[k];
      const float b = r.table[k + 1];
      w = a + (b - a) * static_cast<float>(p - static_cast<double>(k));
    }
    out[j] = w;
    sum += w;
  }
  return sum;
}

float dot(const float* x, const float* w, std::size_t taps) {
  float acc = 0.0f;
  for (std::size_t j = 0; j < taps; ++j) acc += x[j] * w[j];
  return acc;
}

void dot_batch(const float* const* x, const float* const* w, std::size_t taps, float* acc) {
  float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
  const float *x0 = x[0], *x1 = x[1], *x2 = x[2], *x3 = x[3];
  const float *w0 = w[0], *w1 = w[1], *w2 = w[2], *w3 = w[3];
  for (std::size_t j = 0; j < taps; ++j) {
    a0 += x0[j] * w0[j];
    a1 += x1[j] * w1[j];
    a2 += x2[j] * w2[j];
    a3 += x3[j] * w3[j];
  }
  acc[0] = a0;
  acc[1] = a1;
  acc[2] = a2;
  acc[3] = a3;
}
static_assert(BATCH == 4, "dot_batch keeps four sums");

}  // namespace

AudioProcessor new_audio_stream(std::uint8_t kind) {
  AudioProcessor processor;
  processor.chunk.reserve(AUDIO_CHUNK_SAMPLES);
  processor.kind = kind;
  return processor;
}

Resampler resampler_new(std::uint32_t in_rate, std::uint32_t out_rate) {
  Resampler r;
  // A zero rate becomes 1, so the divisions and modulo by out_rate here and in resampler_process
  // never divide by zero.
  r.in_rate = in_rate == 0 ? 1 : in_rate;
  r.out_rate = out_rate == 0 ? 1 : out_rate;
  const double a = r.in_rate;
  const double b = r.out_rate;
  // The cutoff drops by out/in when downsampling. Example 48000 to 16000: fc = 0.425 / 3 ≈ 0.1417,
  // d ≈ 0.2833, h = ceil(56.47) = 57, so 114 taps; upsampling keeps d = 0.85, giving h = 19.
  const double fc = RESAMPLER_CUTOFF * std::min(b / a, 1.0);
  const double d = 2.0 * fc;
  const auto h = static_cast<std::uint64_t>(std::ceil(16.0 / d));

  constexpr double PI = std::numbers::pi;
  // Entry i is the kernel at distance i / 128 input samples: a Blackman half-window over [0, h)
  // times d·sinc(x·d), zero from h on. At x = 0 the sinc's limit d replaces 0/0.
  r.table.resize(h * RESAMPLER_PHASES + 2);
  for (std::size_t i = 0; i < r.table.size(); ++i) {
    const double x = static_cast<double>(i) / static_cast<double>(RESAMPLER_PHASES);
    const double rel = x / static_cast<double>(h);
    const double w = rel < 1.0 ? 0.42 + 0.5 * std::cos(PI * rel) + 0.08 * std::cos(2.0 * PI * rel) : 0.0;
    const double s = std::fabs(x * d) < 1e-9 ? d : d * std::sin(PI * x * d) / (PI * x * d);
    r.table[i] = static_cast<float>(w * s);
  }

  if (r.in_rate == r.out_rate) return r;  // a pass-through: no history, no delay

  r.half_width = h;
  r.history.reserve(2 * h + HISTORY_SLACK);
  // The h leading zeros stand for stream indices -h to -1, so the first output, at position 0,
  // already has all its earlier taps.
  r.history.assign(h, 0.0f);
  r.base = -static_cast<std::int64_t>(h);

  const std::uint64_t taps = 2 * h;
  // Each output adds rest / out_rate to the fraction, so fractions are multiples of gcd(rest,
  // out_rate). Example 44100 to 16000: rest 12100, unit 100, 160 phases × 104 taps = 16640
  // weights, so cached; 48000 to 16000: rest 0, so one phase.
  const std::uint64_t rest = r.in_rate % r.out_rate;
  r.phase_unit = std::gcd(rest, std::uint64_t{r.out_rate});
  const std::uint64_t phases = r.out_rate / r.phase_unit;
  r.phases_cached = phases * taps <= MAX_CACHED_WEIGHTS;
  if (r.phases_cached) {
    r.phase_weights.resize(phases * taps);
    r.phase_sums.resize(phases);
    for (std::uint64_t row = 0; row < phases; ++row) {
      r.phase_sums[row] = compute_weights(r, row * r.phase_unit, r.phase_weights.data() + row * taps);
    }
  } else {
    // Uncached: one scratch row per output of a batch, refilled each batch.
    r.phase_weights.resize(BATCH * taps);
  }
  return r;
}

void resampler_process(Resampler& r, std::span<const float> input, std::vector<float>& output) {
  if (r.in_rate == r.out_rate) {
    output.insert(output.end(), input.begin(), input.end());
    return;
  }
  r.history.insert(r.history.end(), input.begin(), input.end());

  const std::uint64_t step = r.in_rate / r.out_rate;
  const std::uint64_t rest = r.in_rate % r.out_rate;
  const auto h = static_cast<std::int64_t>(r.half_width);
  const std::size_t taps = 2 * r.half_width;
  const std::int64_t last = r.base + static_cast<std::int64_t>(r.history.size()) - 1;

  std::int64_t pos = r.pos;
  std::uint64_t frac = r.frac;
  while (pos + h <= last) {
    const float* x[BATCH];
    const float* w[BATCH];
    float sums[BATCH];
    std::size_t n = 0;
    for (; n < BATCH && pos + h <= last; ++n) {
      x[n] = r.history.data() + (pos - h + 1 - r.base);
      if (r.phases_cached) {
        // frac is always a multiple of phase_unit below out_rate, so this row holds exactly this
        // fraction's weights.
        const std::uint64_t row = frac / r.phase_unit;
        w[n] = r.phase_weights.data() + row * taps;
        sums[n] = r.phase_sums[row];
      } else {
        float* row = r.phase_weights.data() + n * taps;
        sums[n] = compute_weights(r, frac, row);
        w[n] = row;
      }
      // The position advances by in_rate / out_rate input samples: a whole step plus rest in units
      // of 1/out_rate, carried into pos once it reaches a whole sample.
      pos += static_cast<std::int64_t>(step);
      frac += rest;
      if (frac >= r.out_rate) {
        frac -= r.out_rate;
        pos += 1;
      }
    }

    float acc[BATCH];
    // A final group of one to three outputs uses dot, which sums in the same order.
    if (n == BATCH) {
      dot_batch(x, w, taps, acc);
    } else {
      for (std::size_t i = 0; i < n; ++i) acc[i] = dot(x[i], w[i], taps);
    }
    // Dividing by the weights' own sum keeps a steady signal's gain at exactly one at every phase.
    for (std::size_t i = 0; i < n; ++i)
      output.push_back(std::fabs(sums[i]) > 1e-6f ? acc[i] / sums[i] : 0.0f);
  }
  r.pos = pos;
  r.frac = frac;

  // Samples before the next output's first tap are dropped. The drop is capped at the history's
  // size when pos has run past the input, so base never moves past the data it indexes.
  const std::int64_t unneeded = pos - h + 1 - r.base;
  if (unneeded > 0) {
    const auto drop = std::min(static_cast<std::size_t>(unneeded), r.history.size());
    r.history.erase(r.history.begin(), r.history.begin() + static_cast<std::ptrdiff_t>(drop));
    r.base += static_cast<std::int64_t>(drop);
  }
}

std::int16_t sample_to_i16(float value) {
  if (std::isnan(value)) return 0;
  const float scaled = std::clamp(value, -1.0f, 1.0f) * 32767.0f;
  // Rounds halves away from zero like std::round, without its library call on every sample: in double,
  // scaled ± 0.5 is exact for |scaled| <= 32767, so truncating it gives the same integer.
  const double shifted = static_cast<double>(scaled) + (scaled < 0.0f ? -0.5 : 0.5);
  return static_cast<std::int16_t>(std::clamp(static_cast<std::int32_t>(shifted), -32768, 32767));
}

std::vector<std::vector<std::int16_t>> silence_gate_push(SilenceGate& gate, std::vector<std::int16_t> chunk) {
  double sum = 0.0;
  for (const std::int16_t s : chunk) {
    const double v = static_cast<double>(s) / 32768.0;
    sum += v * v;
  }
  // RMS on a full scale of 32768; an empty chunk counts as 0, so it is quiet.
  const float rms =
      chunk.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(chunk.size())));

  std::vector<std::vector<std::int16_t>> out;
  if (rms >= gate.threshold) {
    gate.quiet_chunks = 0;
    gate.open = true;
    out.reserve(gate.preroll.size() + 1);
    for (auto& held : gate.preroll) out.push_back(std::move(held));
    gate.preroll.clear();
    out.push_back(std::move(chunk));
    return out;
  }
  // The count saturates instead of wrapping, so a long silence never looks recent.
  if (gate.quiet_chunks != UINT64_MAX) ++gate.quiet_chunks;
  // After sound, quiet chunks 1 to 15 still go out while the gate is open, and the 16th closes it.
  // Chunks sent this way are not held, so the preroll refills only after the hangover.
  if (gate.quiet_chunks <= GATE_HANGOVER_CHUNKS && gate.open) {
    out.push_back(std::move(chunk));
    return out;
  }
  gate.open = false;
  gate.preroll.push_back(std::move(chunk));
  while (gate.preroll.size() > GATE_PREROLL_CHUNKS) gate.preroll.pop_front();
  return out;
}

AudioPacket audio_packet(std::uint8_t kind, std::span<const std::int16_t> samples) {
  AudioPacket packet;
  packet.reserve(1 + 2 * samples.size());
  packet.push_back(kind);
  for (const std::int16_t s : samples) {
    // The unsigned cast keeps the two's-complement bits, written low byte first: -2 gives 0xFE
    // then 0xFF.
    const auto u = static_cast<std::uint16_t>(s);
    packet.push_back(static_cast<std::uint8_t>(u & 0xFF));
    packet.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return packet;
}

std::vector<AudioPacket> push_audio_samples(AudioProcessor& processor, std::span<const float> samples,
                                            std::uint32_t rate, std::uint16_t channels) {
  std::vector<AudioPacket> packets;
  if (rate == 0 || channels == 0) return packets;

  // A trailing partial frame is dropped, not kept for the next buffer.
  const std::size_t frames = samples.size() / channels;
  const float divisor = static_cast<float>(channels);
  processor.mono.resize(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = samples.data() + f * channels;
    float sum = -0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += frame[c];
    const float mean = sum / divisor;
    // An infinite or NaN mean becomes 0; left in the history, it would spoil every output whose
    // taps reach it.
    processor.mono[f] = std::isfinite(mean) ? mean : 0.0f;
  }

  // A rate change builds a fresh resampler, which drops the old history and restarts its delay;
  // the chunk being filled is kept.
  if (!processor.resampler || processor.resampler->in_rate != rate) {
    processor.resampler = resampler_new(rate, AUDIO_RATE_HZ);
  }
  processor.resampled.clear();
  resampler_process(*processor.resampler, processor.mono, processor.resampled);

  for (const float v : processor.resampled) {
    processor.chunk.push_back(sample_to_i16(v));
    if (processor.chunk.size() < AUDIO_CHUNK_SAMPLES) continue;
    std::vector<std::int16_t> full = std::exchange(processor.chunk, {});
    processor.chunk.reserve(AUDIO_CHUNK_SAMPLES);
    for (const auto& ready : silence_gate_push(processor.gate, std::move(full))) {
      packets.push_back(audio_packet(processor.kind, ready));
    }
  }
  return packets;
}

}  // namespace tarnix
