// The audio chain on the device thread's budget: push_audio_samples per device buffer, against the
// arithmetic limit of its resampler, a plain loop of the same dot products with the same two serial f32
// sums per output.
//
// Counters: items_per_second is input frames per second; realtime is seconds of audio per second of work
// (its inverse is the share of one core that a stream takes); per_output is the time per 16000 Hz sample;
// allocs_per_buffer counts heap allocations (the chain should make them only when a chunk is complete).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "core/audio.hpp"

namespace {
std::atomic<std::uint64_t> allocations{0};

// Out of line: inlined into a caller, the free would meet a `new` that GCC takes for the built-in one and
// warn of a mismatch that is not there (both are malloc's).
[[gnu::noinline]] void release(void* p) noexcept {
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  release(p);
}

namespace {

using namespace tarnix;

struct Source {
  std::uint32_t rate;
  std::uint16_t channels;
  std::size_t frames;  // per device buffer
  const char* name;
};

constexpr Source SOURCES[] = {
    {48000, 2, 480, "48k_stereo_480"},
    {44100, 2, 441, "44k1_stereo_441"},
    {16000, 1, 160, "16k_mono_160"},
};

// One second of device buffers: a voice-like tone with noise, or digital silence.
std::vector<float> one_second(const Source& s, bool loud) {
  std::vector<float> out(static_cast<std::size_t>(s.rate) * s.channels, 0.0f);
  if (!loud) return out;
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  for (std::size_t f = 0; f < s.rate; ++f) {
    const double t = static_cast<double>(f) / s.rate;
    const auto tone = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 180.0 * t) +
                                         0.1 * std::sin(2.0 * std::numbers::pi * 2300.0 * t));
    for (std::size_t c = 0; c < s.channels; ++c) out[f * s.channels + c] = tone + noise(rng);
  }
  return out;
}

void set_counters(benchmark::State& state, const Source& s, std::uint64_t frames, std::uint64_t outputs) {
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
  state.counters["realtime"] =
      benchmark::Counter(static_cast<double>(frames) / s.rate, benchmark::Counter::kIsRate);
  state.counters["per_output"] = benchmark::Counter(
      static_cast<double>(outputs), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void chain(benchmark::State& state, const Source& s, bool loud) {
  const std::vector<float> signal = one_second(s, loud);
  const std::size_t values = s.frames * s.channels;
  AudioProcessor processor = new_audio_stream(0);
  std::size_t at = 0;
  std::uint64_t frames = 0;
  std::uint64_t outputs = 0;
  std::uint64_t packets = 0;
  const std::uint64_t allocations_before = allocations.load();
  for (auto _ : state) {
    const std::vector<AudioPacket> out =
        push_audio_samples(processor, std::span(signal).subspan(at, values), s.rate, s.channels);
    benchmark::DoNotOptimize(out.data());
    packets += out.size();
    frames += s.frames;
    outputs += processor.resampled.size();
    at += values;
    if (at + values > signal.size()) at = 0;
  }
  set_counters(state, s, frames, outputs);
  state.counters["packets"] = static_cast<double>(packets);
  state.counters["allocs_per_buffer"] = benchmark::Counter(
      static_cast<double>(allocations.load() - allocations_before), benchmark::Counter::kAvgIterations);
}

// The same number of 2H-tap dot products per buffer as the resampler makes, over its own kernel, each with
// its two serial sums in tap order: what the arithmetic that the algorithm fixes costs, and no more.
void reference(benchmark::State& state, const Source& s) {
  Resampler r = resampler_new(s.rate, AUDIO_RATE_HZ);
  const std::size_t taps = 2 * r.half_width;
  const std::size_t rows = r.phase_sums.size();
  const std::size_t per_buffer = s.frames * AUDIO_RATE_HZ / s.rate;
  const std::uint64_t step = s.rate / AUDIO_RATE_HZ;
  const std::uint64_t rest = s.rate % AUDIO_RATE_HZ;
  std::vector<float> x = one_second(Source{s.rate, 1, s.frames, s.name}, true);
  std::vector<float> out(per_buffer);
  std::uint64_t frames = 0;
  std::uint64_t outputs = 0;
  std::size_t start = 0;
  std::uint64_t frac = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < per_buffer; ++k) {
      const float* in = x.data() + start;
      const float* w = r.phase_weights.data() + (frac / r.phase_unit % rows) * taps;
      float acc = 0.0f;
      float sum = 0.0f;
      for (std::size_t j = 0; j < taps; ++j) {
        acc += in[j] * w[j];
        sum += w[j];
      }
      out[k] = acc / sum;
      start += step;
      frac += rest;
      if (frac >= AUDIO_RATE_HZ) {
        frac -= AUDIO_RATE_HZ;
        start += 1;
      }
      if (start + taps > x.size()) start = 0;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
    frames += s.frames;
    outputs += per_buffer;
  }
  set_counters(state, s, frames, outputs);
}

[[maybe_unused]] const bool registered = [] {
  for (const Source& s : SOURCES) {
    for (const bool loud : {true, false}) {
      const std::string name = std::string("chain/") + s.name + (loud ? "/loud" : "/silence");
      benchmark::RegisterBenchmark(name.c_str(), [&s, loud](benchmark::State& st) { chain(st, s, loud); });
    }
    if (s.rate != AUDIO_RATE_HZ) {
      const std::string name = std::string("reference_kernel/") + s.name;
      benchmark::RegisterBenchmark(name.c_str(), [&s](benchmark::State& st) { reference(st, s); });
    }
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
