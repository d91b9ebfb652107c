/*
 * Exercises the path from a capture buffer to outgoing packets: a windowed-sinc resampler to
 * AUDIO_RATE_HZ (16000 Hz, per the cases), the down-mix and 16-bit conversion in
 * push_audio_samples, the silence gate and the packet layout. resampler_new builds a resampler and
 * resampler_process feeds it. Its state (history, base, pos, frac) carries over between calls, so
 * splitting the input differently must not change the output. direct_resample is a slow reference
 * it must match to the bit. The chain tests push float buffers into an AudioProcessor and read
 * back its mono, resampled and chunk fields or the packets it returns.
 */
#include "core/audio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace tarnix {
namespace {

using Chunk = std::vector<std::int16_t>;

// Feeds `input` to a new resampler in buffers of `buffer` samples and gives every output.
std::vector<float> resample_all(std::uint32_t in_rate, const std::vector<float>& input, std::size_t buffer) {
  // One resampler serves every buffer, so samples held in its history from one call feed the
  // outputs of the next, and every call appends to the same out.
  Resampler r = resampler_new(in_rate, AUDIO_RATE_HZ);
  std::vector<float> out;
  for (std::size_t at = 0; at < input.size(); at += buffer) {
    // The last buffer may be short: 1000 samples in buffers of 441 go in as 441, 441 and 118.
    const std::size_t n = std::min(buffer, input.size() - at);
    resampler_process(r, std::span<const float>(input).subspan(at, n), out);
  }
  return out;
}

// Samples amplitude·sin(2π·hz·i/rate) for i from 0, computed in double and rounded once to float.
std::vector<float> sine(double hz, std::uint32_t rate, std::size_t n, double amplitude) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] =
        static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return out;
}

double rms(std::span<const float> v) {
  double sum = 0.0;
  for (const float x : v) sum += static_cast<double>(x) * x;
  // Root of the mean square; a sine of amplitude A over whole periods gives A/√2, the reference
  // the gain test divides by.
  return std::sqrt(sum / static_cast<double>(v.size()));
}

TEST(Resampler, IsBuiltForTheRates) {
  // Each case gives the rates asked for, the rates kept, the kernel's half width in input samples,
  // and the half width used for the history.
  struct Case {
    std::uint32_t in, out;
    std::uint32_t in_rate, out_rate;  // as kept: a rate of 0 counts as 1
    std::uint64_t kernel_half_width;
    std::uint64_t half_width;  // 0 for a pass-through
  };
  const Case cases[] = {
      {48000, 16000, 48000, 16000, 57, 57},
      {44100, 16000, 44100, 16000, 52, 52},
      {32000, 16000, 32000, 16000, 38, 38},
      {8000, 16000, 8000, 16000, 19, 19},
      {16000, 16000, 16000, 16000, 19, 0},
      {0, 16000, 1, 16000, 19, 19},
      {0, 0, 1, 1, 19, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in << " -> " << c.out);
    const Resampler r = resampler_new(c.in, c.out);
    EXPECT_EQ(r.in_rate, c.in_rate);
    EXPECT_EQ(r.out_rate, c.out_rate);
    EXPECT_EQ(r.half_width, c.half_width);
    // The kernel widens with the input-to-output ratio: 19 at or below the output rate, 38 at
    // twice it, 52 for 44100 Hz and 57 at three times it.
    const std::uint64_t h = c.kernel_half_width;
    // The table samples one side of the kernel at RESAMPLER_PHASES points per input sample,
    // followed by two entries that must be zero, so interpolating at the edge reads zeros.
    ASSERT_EQ(r.table.size(), h * RESAMPLER_PHASES + 2);
    // At distance zero the kernel equals twice the cutoff, scaled by out/in when downsampling: for
    // 48000 → 16000 that is 2·RESAMPLER_CUTOFF/3.
    const double d = 2.0 * RESAMPLER_CUTOFF * std::min(static_cast<double>(c.out_rate) / c.in_rate, 1.0);
    EXPECT_EQ(r.table[0], static_cast<float>(d));
    EXPECT_EQ(r.table[h * RESAMPLER_PHASES], 0.0f);
    EXPECT_EQ(r.table[h * RESAMPLER_PHASES + 1], 0.0f);
    EXPECT_GT(r.table[h * RESAMPLER_PHASES - 1], 0.0f);  // the window closes just there
    // A fresh resampler acts as if half_width zeros came before the stream: base sits that far
    // before index 0, like direct_resample's padding.
    EXPECT_EQ(r.history, std::vector<float>(c.half_width, 0.0f));
    EXPECT_EQ(r.base, -static_cast<std::int64_t>(c.half_width));
    EXPECT_EQ(r.pos, 0);
    EXPECT_EQ(r.frac, 0u);
  }
}

TEST(Resampler, GivesTheOutputsEachBufferAllows) {
  struct Case {
    std::uint32_t rate;
    std::size_t buffer;
    std::vector<std::size_t> counts;
  };
  // Counts per call for a constant buffer. The first call gives fewer because an output needs
  // half_width samples after its position. At 48000 Hz, h = 57 and pos = 3k, so the first 480
  // samples allow every k with 3k + 57 ≤ 479, k = 0…140: 141 outputs. After that each 480 samples
  // give 160. One-sample buffers stay far short of the 58 samples the first output needs.
  const Case cases[] = {
      {48000, 480, {141, 160, 160, 160}}, {44100, 441, {142, 160, 160, 160}}, {32000, 320, {141, 160, 160}},
      {8000, 80, {122, 160, 160}},        {16000, 160, {160, 160}},           {48000, 1, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    Resampler r = resampler_new(c.rate, AUDIO_RATE_HZ);
    const std::vector<float> buffer(c.buffer, 0.25f);
    for (const std::size_t expected : c.counts) {
      std::vector<float> out;
      resampler_process(r, buffer, out);
      EXPECT_EQ(out.size(), expected);
      // The history never holds more than the kernel's width plus one buffer.
      EXPECT_LE(r.history.size(), 2 * r.half_width + c.buffer);
    }
  }
}

TEST(Resampler, PassesThroughAtEqualRatesWithoutDelay) {
  const std::vector<float> input = {0.5f, -0.25f, 3.0f, 0.0f, 1e-7f};
  Resampler r = resampler_new(AUDIO_RATE_HZ, AUDIO_RATE_HZ);
  // out starts non-empty to show that processing appends rather than replaces.
  std::vector<float> out = {9.0f};
  resampler_process(r, input, out);
  EXPECT_EQ(out, (std::vector<float>{9.0f, 0.5f, -0.25f, 3.0f, 0.0f, 1e-7f}));
  // With no kernel nothing is held back, so each input comes out unchanged in the same call.
  EXPECT_TRUE(r.history.empty());
}

TEST(Resampler, KeepsAConstantInputAtExactlyOne) {
  // 44101 Hz has too many phases to keep their weights, so it takes the path that computes them per output.
  for (const std::uint32_t rate : {48000u, 44100u, 32000u, 22050u, 8000u, 11025u, 96000u, 44101u}) {
    SCOPED_TRACE(rate);
    // Half a second of 1.0 in buffers of 441. The outputs must be exactly 1.0, since each is
    // divided by the sum of its weights, as direct_resample shows.
    const std::vector<float> out = resample_all(rate, std::vector<float>(rate / 2, 1.0f), 441);
    const auto h = static_cast<std::int64_t>(resampler_new(rate, AUDIO_RATE_HZ).half_width);
    std::size_t checked = 0;
    for (std::size_t k = 0; k < out.size(); ++k) {
      // pos is the input at or before output k, and the kernel reaches back to pos − h + 1. At
      // 48000 Hz, h = 57 and pos = 3k, so outputs from k = 19 on see only ones.
      const auto pos = static_cast<std::int64_t>(k * rate / AUDIO_RATE_HZ);
      if (pos - h + 1 < 0) continue;  // zeros before the stream still in the kernel
      ASSERT_EQ(out[k], 1.0f) << "output " << k;
      ++checked;
    }
    // Half a second gives about 8000 outputs, so most of them must pass the exact check.
    EXPECT_GT(checked, 7000u);
  }
}

// The converter as a plain evaluation, one output and one weight at a time, to hold the fast paths to.
std::vector<float> direct_resample(std::uint32_t in_rate, const std::vector<float>& input) {
  const Resampler r = resampler_new(in_rate, AUDIO_RATE_HZ);
  const auto h = static_cast<std::int64_t>(r.half_width);
  std::vector<float> padded(r.half_width, 0.0f);  // stream index i sits at i + h
  padded.insert(padded.end(), input.begin(), input.end());
  const auto last = static_cast<std::int64_t>(input.size()) - 1;
  std::vector<float> out;
  // Output k lies k·in_rate/16000 input samples in: pos is its whole part and t its fraction. For
  // 44100 Hz and k = 1 that is pos 2 and t = 12100/16000 = 0.75625.
  for (std::uint64_t k = 0;; ++k) {
    const auto pos = static_cast<std::int64_t>(k * in_rate / AUDIO_RATE_HZ);
    // Stops at the first output whose newest tap, input pos + h, has not arrived; the streaming
    // resampler must give the same count.
    if (pos + h > last) break;
    const double t = static_cast<double>(k * in_rate % AUDIO_RATE_HZ) / AUDIO_RATE_HZ;
    // Sums are kept in float and added from the oldest tap to the newest, since the bit-for-bit
    // test compares every rounding.
    float acc = 0.0f;
    float sum = 0.0f;
    // Taps j = 0…2h−1 cover inputs pos − h + 1 … pos + h. Tap h − 1 is input pos at distance t,
    // and tap h is input pos + 1 at distance 1 − t.
    for (std::int64_t j = 0; j < 2 * h; ++j) {
      const double u = std::fabs(static_cast<double>((h - 1) - j) + t);
      // There are 128 table entries per sample of distance. The weight is interpolated linearly
      // between the two entries around p and is zero past the table's end.
      const double p = u * 128.0;
      const auto i = static_cast<std::size_t>(std::floor(p));
      float w = 0.0f;
      if (i + 1 < r.table.size()) {
        w = r.table[i] + (r.table[i + 1] - r.table[i]) * static_cast<float>(p - static_cast<double>(i));
      }
      // pos − h + 1 + j is the stream index of tap j; adding h turns it into an index into padded.
      acc += padded[static_cast<std::size_t>(pos - h + 1 + j + h)] * w;
      sum += w;
    }
    // Normalising by the weights' sum keeps a constant input at its value; a sum near zero gives 0
    // instead of a huge quotient.
    out.push_back(std::fabs(sum) > 1e-6f ? acc / sum : 0.0f);
  }
  return out;
}

TEST(Resampler, MatchesADirectEvaluationBitForBit) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (const std::uint32_t rate : {48000u, 44100u, 8000u, 11025u, 96000u, 44101u}) {
    SCOPED_TRACE(rate);
    // 0.2 s of noise from a fixed seed, so a failure repeats.
    std::vector<float> input(rate / 5);
    for (float& v : input) v = value(rng);
    const std::vector<float> expected = direct_resample(rate, input);
    // Buffers range from one sample to more than the whole input, which for 8000 Hz (1600 samples)
    // means a single call.
    for (const std::size_t buffer : {1u, 13u, 480u, 9000u}) {
      SCOPED_TRACE(buffer);
      const std::vector<float> got = resample_all(rate, input, buffer);
      ASSERT_EQ(got.size(), expected.size());
      // memcmp rather than ==, so even −0.0 against 0.0 counts as a difference.
      EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.size() * sizeof(float)), 0);
    }
  }
}

TEST(Resampler, PassesSpeechAndStopsWhatWouldAlias) {
  struct Case {
    std::uint32_t rate;
    double hz;
    double min_gain, max_gain;
  };
  // min_gain and max_gain bound rms(out)/rms(in); 3e-4 is 20·log10(3e-4) ≈ −70.5 dB.
  const Case cases[] = {
      // Passband: flat to a hundredth of a decibel (measured: within 0.0002).
      {48000, 100, 0.999, 1.001},
      {48000, 1000, 0.999, 1.001},
      {48000, 4000, 0.999, 1.001},
      {44100, 1000, 0.999, 1.001},
      {44100, 5000, 0.999, 1.001},
      {8000, 1000, 0.999, 1.001},
      {8000, 2500, 0.999, 1.001},
      // Stopband: above the output's Nyquist frequency, at least 70 dB down (the window gives about 80).
      {48000, 9000, 0.0, 3e-4},
      {48000, 12000, 0.0, 3e-4},
      {48000, 20000, 0.0, 3e-4},
      {44100, 9000, 0.0, 3e-4},
      {44100, 15000, 0.0, 3e-4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, a sine of " << c.hz << " Hz");
    // Two seconds of a sine at amplitude 0.5, fed in buffers of 480.
    const std::vector<float> in = sine(c.hz, c.rate, c.rate * 2, 0.5);
    // Skipping the first 1000 outputs (62.5 ms) leaves the leading zeros behind; outputs 1000 to
    // 17000 of the 32000 are read.
    const std::vector<float> out = resample_all(c.rate, in, 480);
    // One whole second of output once the kernel is full of signal.
    const double gain =
        rms(std::span<const float>(out).subspan(1000, AUDIO_RATE_HZ)) / (0.5 / std::sqrt(2.0));
    EXPECT_GE(gain, c.min_gain);
    EXPECT_LE(gain, c.max_gain);
  }
}

TEST(AudioChain, DownMixesWholeFramesAndZeroesNonFiniteMeans) {
  struct Case {
    std::uint16_t channels;
    std::vector<float> samples;
    std::vector<float> mono;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float big = std::numeric_limits<float>::max();
  // Each whole frame becomes the mean of its channels; samples that do not fill a frame are
  // dropped, and a mean that is not finite becomes 0. Two maxima give 0 too, though their exact
  // mean is finite, while −max and max give 0 by cancelling. Four channels with three samples make
  // no frame at all.
  const Case cases[] = {
      {2,
       {1.0f, -1.0f, 0.5f, 0.25f, -0.25f, -0.5f, 0.7f},
       {0.0f, 0.375f, -0.375f}},  // the 7th value is a part
      {2, {inf, 0.0f, 0.5f, nan, -inf, -inf, big, big, -big, big}, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f}},
      {3, {1.0f, 0.5f, 0.0f, 0.25f, 0.25f, 0.25f}, {0.5f, 0.25f}},
      {1, {0.1f, -0.2f, inf}, {0.1f, -0.2f, 0.0f}},
      {4, {0.1f, 0.2f, 0.3f}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    // Kind 0 at AUDIO_RATE_HZ: no resampling is needed, and these few samples fall far short of a
    // chunk, so no packet comes back.
    AudioProcessor p = new_audio_stream(0);
    EXPECT_TRUE(push_audio_samples(p, c.samples, AUDIO_RATE_HZ, c.channels).empty());
    EXPECT_EQ(p.mono, c.mono);
    // At 16000 Hz the chunk holds the down-mixed samples, converted.
    ASSERT_EQ(p.chunk.size(), c.mono.size());
    for (std::size_t i = 0; i < c.mono.size(); ++i) EXPECT_EQ(p.chunk[i], sample_to_i16(c.mono[i]));
  }
}

TEST(AudioChain, IgnoresABufferWithoutRateOrChannels) {
  AudioProcessor p = new_audio_stream(1);
  const std::vector<float> loud(AUDIO_CHUNK_SAMPLES, 0.5f);
  EXPECT_TRUE(push_audio_samples(p, loud, 0, 1).empty());
  EXPECT_TRUE(push_audio_samples(p, loud, AUDIO_RATE_HZ, 0).empty());
  EXPECT_TRUE(p.mono.empty());
  EXPECT_TRUE(p.chunk.empty());
  // Such a buffer is dropped before any state changes; not even a resampler is built.
  EXPECT_FALSE(p.resampler.has_value());
}

TEST(AudioChain, ConvertsToSixteenBitsRoundingHalvesAwayFromZero) {
  struct Case {
    float value;
    std::int16_t expected;
  };
  // Values are clamped to ±1 and scaled by 32767, so −1 maps to −32767, never −32768. 0.5 gives
  // 16383.5, which rounds away from zero to 16384, and NaN gives 0.
  const Case cases[] = {
      {0.5f, 16384},
      {-0.5f, -16384},
      {1.0f, 32767},
      {-1.0f, -32767},
      {2.0f, 32767},
      {-2.0f, -32767},
      {0.0f, 0},
      {-0.0f, 0},
      {1.0f / 32767.0f, 1},
      {0.49f / 32767.0f, 0},
      {-1.6f / 32767.0f, -2},
      {std::numeric_limits<float>::max(), 32767},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32767},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(sample_to_i16(c.value), c.expected) << c.value;
}

TEST(AudioChain, RoundsEveryHalfwayCaseLikeStdRound) {
  // The inputs whose scaled value lies at or next to n + 0.5, for every n of the 16-bit range: where a
  // rounding shortcut would slip.
  std::size_t halfway = 0;
  for (int n = -32768; n <= 32767; ++n) {
    // Starts one step below (n + 0.5)/32767 and takes six more steps down; the inner loop then
    // walks 14 adjacent floats upward across the midpoint.
    float v = std::nextafter((static_cast<float>(n) + 0.5f) / 32767.0f, -2.0f);
    for (int i = 0; i < 6; ++i) v = std::nextafter(v, -2.0f);
    for (int i = 0; i < 14; ++i, v = std::nextafter(v, 2.0f)) {
      const float scaled = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
      if (scaled - std::floor(scaled) == 0.5f) ++halfway;
      // The reference: clamp, scale, std::round (halves away from zero), then clamp to the int16
      // range.
      const auto expected = static_cast<std::int16_t>(std::clamp(std::round(scaled), -32768.0f, 32767.0f));
      ASSERT_EQ(sample_to_i16(v), expected) << v;
    }
  }
  // Shows the sweep hit exact halves, not only their neighbours.
  EXPECT_GT(halfway, 30000u);
}

TEST(AudioChain, SaturatesWhenHugeInputOverflowsTheResampler) {
  for (const float level : {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()}) {
    AudioProcessor p = new_audio_stream(0);
    // 0.3 s at 48000 Hz gives the outputs k with 3k + 57 ≤ 4799, so 1581. The weighted sums of
    // ±max overflow, and the conversion saturates them.
    push_audio_samples(p, std::vector<float>(4800, level), 48000, 1);
    ASSERT_EQ(p.chunk.size(), 1581u);
    const std::int16_t full = level > 0 ? 32767 : -32767;
    // From output 20 the kernel starts at input 3·20 − 56 = 4, so it covers only the huge input
    // and none of the leading zeros.
    for (std::size_t i = 20; i < p.chunk.size(); ++i) ASSERT_EQ(p.chunk[i], full) << i;
  }
}

// Chunks tagged by their constant sample: below 164 quiet, from 164 on loud.
Chunk filled(std::int16_t value, std::size_t n = AUDIO_CHUNK_SAMPLES) {
  return Chunk(n, value);
}

TEST(SilenceGate, TellsLoudFromQuietAtTheThreshold) {
  struct Case {
    Chunk chunk;
    bool loud;
  };
  // A chunk at magnitude 164 opens the gate and comes out at once, while 163 keeps it shut. An
  // empty chunk is quiet, and in a one-sample chunk one loud sample is enough.
  const Case cases[] = {
      {filled(164), true}, {filled(-164), true}, {filled(163), false},     {filled(-163), false},
      {Chunk{}, false},    {filled(0), false},   {filled(32767, 1), true},
  };
  for (const Case& c : cases) {
    SilenceGate gate;
    EXPECT_EQ(silence_gate_push(gate, c.chunk).size(), c.loud ? 1u : 0u) << c.chunk.size();
    EXPECT_EQ(gate.open, c.loud);
  }
}

TEST(SilenceGate, KeepsThePrerollAndTheHangover) {
  // Each step pushes one chunk (by its tag) and expects the tags given back.
  struct Step {
    std::int16_t chunk;
    std::vector<std::int16_t> out;
  };
  std::vector<Step> steps = {
      // Quiet from the start: nothing goes out, the newest three are held.
      {1, {}},
      {2, {}},
      {3, {}},
      {4, {}},
      {5, {}},
      // Sound: the three held chunks first, then the loud one.
      {1001, {3, 4, 5, 1001}},
      {1002, {1002}},
  };
  for (std::int16_t q = 11; q <= 25; ++q) steps.push_back({q, {q}});  // hangover: 15 quiet chunks go out
  steps.push_back({26, {}});                                          // the 16th is held
  steps.push_back({27, {}});
  // Only quiet chunks since the gate shut are held, so two come out, not three: the hangover
  // chunks never entered the preroll.
  steps.push_back({1003, {26, 27, 1003}});
  for (std::int16_t q = 31; q <= 40; ++q) steps.push_back({q, {q}});
  steps.push_back({1004, {1004}});  // a loud chunk within the hangover starts it again
  // The hangover counts again from 1004: 15 quiet chunks go out and the 16th is held.
  for (std::int16_t q = 41; q <= 55; ++q) steps.push_back({q, {q}});
  steps.push_back({56, {}});

  SilenceGate gate;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    std::vector<std::int16_t> tags;
    // Each chunk is identified by its first sample, the tag filled gave it.
    for (const Chunk& c : silence_gate_push(gate, filled(steps[i].chunk))) tags.push_back(c.at(0));
    EXPECT_EQ(tags, steps[i].out) << "step " << i << " (chunk " << steps[i].chunk << ")";
  }
  EXPECT_FALSE(gate.open);
  // Only chunk 56 is held, since the gate last shut just before it.
  EXPECT_EQ(gate.preroll.size(), 1u);
}

TEST(SilenceGate, CountsQuietChunksWithoutWrapping) {
  SilenceGate gate;
  // A new gate counts as quiet for the longest possible time, so it starts closed; a quiet push
  // leaves the count at the maximum instead of wrapping to 0.
  EXPECT_EQ(gate.quiet_chunks, UINT64_MAX);
  silence_gate_push(gate, filled(0));
  EXPECT_EQ(gate.quiet_chunks, UINT64_MAX);
  EXPECT_FALSE(gate.open);
}

TEST(AudioPacket, IsTheKindByteAndLittleEndianSamples) {
  // The kind byte comes first, then each sample low byte first: 1 is 01 00 and −2 is FE FF. An
  // empty chunk gives the kind byte alone.
  EXPECT_EQ(audio_packet(1, Chunk{1, -2}), (AudioPacket{0x01, 0x01, 0x00, 0xFE, 0xFF}));
  EXPECT_EQ(audio_packet(0, Chunk{-32768, 32767, 256}),
            (AudioPacket{0x00, 0x00, 0x80, 0xFF, 0x7F, 0x00, 0x01}));
  EXPECT_EQ(audio_packet(1, Chunk{}), (AudioPacket{0x01}));
}

TEST(AudioChain, PassesSixteenKilohertzMonoThroughWithoutDelay) {
  for (const std::uint8_t kind : {std::uint8_t{0}, std::uint8_t{1}}) {
    AudioProcessor p = new_audio_stream(kind);
    // Two chunks of a 440 Hz sine, sent as one sample short of a chunk and then the rest.
    const std::vector<float> in = sine(440, AUDIO_RATE_HZ, 2 * AUDIO_CHUNK_SAMPLES, 0.5);
    EXPECT_TRUE(
        push_audio_samples(p, std::span(in).first(AUDIO_CHUNK_SAMPLES - 1), AUDIO_RATE_HZ, 1).empty());
    std::vector<AudioPacket> packets =
        push_audio_samples(p, std::span(in).subspan(AUDIO_CHUNK_SAMPLES - 1), AUDIO_RATE_HZ, 1);
    // Each packet is the kind byte plus AUDIO_CHUNK_SAMPLES samples of two bytes: 3201 bytes.
    ASSERT_EQ(packets.size(), 2u);
    for (std::size_t n = 0; n < packets.size(); ++n) {
      ASSERT_EQ(packets[n].size(), 3201u);
      EXPECT_EQ(packets[n][0], kind);
      for (std::size_t i = 0; i < AUDIO_CHUNK_SAMPLES; ++i) {
        // Rebuilds each sample from its low and high byte; the cast back to int16 restores the
        // sign.
        const auto got = static_cast<std::int16_t>(packets[n][1 + 2 * i] | (packets[n][2 + 2 * i] << 8));
        ASSERT_EQ(got, sample_to_i16(in[n * AUDIO_CHUNK_SAMPLES + i])) << i;
      }
    }
    // Exactly two chunks went in, so nothing is left part-filled.
    EXPECT_TRUE(p.chunk.empty());
  }
}

TEST(AudioChain, BuildsAFreshResamplerWhenTheRateChanges) {
  AudioProcessor p = new_audio_stream(0);
  push_audio_samples(p, std::vector<float>(480, 0.5f), 48000, 1);
  // resampled holds what this call produced: 141 outputs from 480 samples at 48000 Hz.
  EXPECT_EQ(p.resampled.size(), 141u);

  const std::vector<float> next = sine(300, 44100, 441, 0.5);
  push_audio_samples(p, next, 44100, 1);
  ASSERT_TRUE(p.resampler.has_value());
  EXPECT_EQ(p.resampler->in_rate, 44100u);
  // The same as a new stream: zeros before the first output, nothing left of the old history.
  std::vector<float> fresh;
  Resampler r = resampler_new(44100, AUDIO_RATE_HZ);
  resampler_process(r, next, fresh);
  // The 44100 Hz buffer comes out as from a new resampler, with its own leading zeros.
  EXPECT_EQ(p.resampled, fresh);
  EXPECT_EQ(p.resampled.size(), 142u);
  // chunk still gathers both calls, 141 + 142 samples, short of a whole chunk.
  EXPECT_EQ(p.chunk.size(), 141u + 142u);
}

// Three seconds of sound and silence, so that the gate holds, opens and closes.
std::vector<float> speech_like(std::uint32_t rate, std::uint16_t channels) {
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  const std::size_t frames = 3 * rate;
  std::vector<float> out(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    const double t = static_cast<double>(f) / rate;
    // Sound from 0.55 to 0.9 s and after 2.7 s, with exact zeros elsewhere so the gate sees real
    // silence. Noise is drawn per channel, so the channels differ.
    const bool loud = (t > 0.55 && t < 0.9) || t > 2.7;
    for (std::size_t c = 0; c < channels; ++c) {
      out[f * channels + c] =
          loud ? static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 220 * t)) + noise(rng) : 0.0f;
    }
  }
  return out;
}

TEST(AudioChain, GivesTheSamePacketsWhateverTheBufferSize) {
  for (const std::uint32_t rate : {48000u, 44100u}) {
    SCOPED_TRACE(rate);
    const std::vector<float> signal = speech_like(rate, 2);
    std::vector<AudioPacket> first;
    // Frames per call, from one to more than 0.1 s; each call passes 2·frames interleaved samples.
    for (const std::size_t frames : {1u, 7u, 480u, 4801u}) {
      SCOPED_TRACE(frames);
      AudioProcessor p = new_audio_stream(1);
      std::vector<AudioPacket> all;
      for (std::size_t at = 0; at < signal.size(); at += 2 * frames) {
        const std::size_t n = std::min(2 * frames, signal.size() - at);
        for (AudioPacket& packet : push_audio_samples(p, std::span(signal).subspan(at, n), rate, 2)) {
          all.push_back(std::move(packet));
        }
      }
      // 0.35 s and 0.3 s of sound, each with the 0.3 s before it and the 1.5 s after it (as far as it goes).
      EXPECT_GE(all.size(), 20u);
      // A chunk of 1600 samples at 16000 Hz is 0.1 s, so three held chunks make the 0.3 s preroll
      // and fifteen make the 1.5 s hangover.
      for (const AudioPacket& packet : all) ASSERT_EQ(packet.size(), 3201u);
      if (first.empty()) {
        first = std::move(all);
      } else {
        // Every buffer size must give the same bytes as the first one tried.
        EXPECT_TRUE(all == first);
      }
    }
  }
}

}  // namespace
}  // namespace tarnix
