// The picture chain's costs: the fingerprint taken of every frame, and the capture message made of the
// few frames that are sent, beside plain libjpeg encoding the same red-green-blue picture. On a shared machine
// compare medians of a Release build run with --benchmark_repetitions=7 --benchmark_enable_random_interleaving,
// so that a change of load hits both sides alike.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/base64.hpp"
#include "core/screen.hpp"
#include "tests/support/libjpeg_reference.hpp"

namespace tarnix {
namespace {

struct Random {
  std::uint64_t state;
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::uint32_t>(state);
  }
};

// Something like a meeting window: a title bar, a side column of text, a grid of camera tiles with soft
// gradients and a little sensor noise, lines of small glyphs, flat panels.
std::vector<std::uint8_t> screenshot(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> bytes(std::size_t{width} * height * 4);
  Random random{0x9e3779b97f4a7c15ull};
  const std::uint32_t bar = height / 20, side = width / 5;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t b = 245, g = 243, r = 240;  // light panel
      if (y < bar) {
        b = 60, g = 45, r = 40;
      } else if (x < side) {
        b = 250, g = 250, r = 250;
        // Text: 14-pixel lines of glyphs 7 pixels wide, strokes decided per 2 × 2 block.
        const std::uint32_t line = (y - bar) / 18, in_line = (y - bar) % 18;
        if (in_line >= 3 && in_line < 15 && x > 12 && x < side - 12 - (line * 37) % (side / 3)) {
          const std::uint32_t glyph = x / 8, gx = x % 8, gy = in_line - 3;
          const std::uint32_t hash =
              (glyph * 2654435761u) ^ (line * 40503u) ^ ((gx / 2) * 97u) ^ ((gy / 2) * 131u);
          if (gx < 7 && glyph % 7 != 0 && (hash >> 7) % 3 == 0) b = g = r = 30;
        }
      } else {
        // Camera tiles, 3 × 2, separated by dark gutters.
        const std::uint32_t tile_w = (width - side) / 3, tile_h = (height - bar) / 2;
        const std::uint32_t tx = (x - side) % tile_w, ty = (y - bar) % tile_h;
        if (tx < 8 || ty < 8) {
          b = g = r = 25;
        } else {
          const std::uint32_t cx = tx - tile_w / 2, cy = ty - tile_h / 2;
          const std::uint32_t d = (cx * cx + cy * cy) / (tile_w + 1);
          const std::uint32_t tile = (x - side) / tile_w + 3 * ((y - bar) / tile_h);
          const std::uint32_t noise = random.next() % 9;
          b = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, 60 + tile * 20 + ty / 8 + noise));
          g = static_cast<std::uint8_t>(
              std::min<std::uint32_t>(255, 90 + (d < 200 ? 80 - d / 3 : 0) + noise));
          r = static_cast<std::uint8_t>(
              std::min<std::uint32_t>(255, 120 + (d < 200 ? 100 - d / 2 : tx / 16) + noise));
        }
      }
      std::uint8_t* p = bytes.data() + (std::size_t{y} * width + x) * 4;
      p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
    }
  }
  return bytes;
}

// Every channel of every pixel black or full, at random: as far from compressible as a picture gets, so even
// at 1920 × 1080 the first quality's file is too large and the capture falls back.
std::vector<std::uint8_t> noise(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> bytes(std::size_t{width} * height * 4);
  Random random{12345};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t v = random.next();
    bytes[i] = v & 1 ? 255 : 0, bytes[i + 1] = v & 2 ? 255 : 0, bytes[i + 2] = v & 4 ? 255 : 0;
    bytes[i + 3] = 255;
  }
  return bytes;
}

enum Content { SCREENSHOT, NOISE };

const std::vector<std::uint8_t>& pixels(Content content, std::uint32_t width, std::uint32_t height) {
  // Made once per size: making them costs more than what is measured.
  static std::vector<std::pair<std::array<std::uint32_t, 3>, std::vector<std::uint8_t>>> made;
  for (const auto& [key, bytes] : made) {
    if (key == std::array<std::uint32_t, 3>{content, width, height}) return bytes;
  }
  made.push_back(
      {{content, width, height}, content == SCREENSHOT ? screenshot(width, height) : noise(width, height)});
  return made.back().second;
}

void BM_FrameFingerprint(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0)),
             height = static_cast<std::uint32_t>(state.range(1));
  const auto& bytes = pixels(SCREENSHOT, width, height);
  for (auto _ : state) benchmark::DoNotOptimize(frame_fingerprint(width, height, bytes));
}
BENCHMARK(BM_FrameFingerprint)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMicrosecond);

void BM_CaptureMessageForFrame(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0)),
             height = static_cast<std::uint32_t>(state.range(1));
  const auto& bytes = pixels(static_cast<Content>(state.range(2)), width, height);
  std::size_t text = 0;
  std::uint32_t encoded_height = 0;
  for (auto _ : state) {
    auto message = capture_message_for_frame(width, height, bytes);
    if (!std::holds_alternative<ClientMessage>(message)) {
      state.SkipWithError(std::get<PictureError>(message).message.c_str());
      return;
    }
    const auto& capture = std::get<ClientMessage::Capture>(std::get<ClientMessage>(message).kind);
    text = capture.data.size();
    encoded_height = capture.height;
    benchmark::DoNotOptimize(message);
  }
  state.counters["base64_bytes"] = static_cast<double>(text);
  state.counters["encoded_height"] = encoded_height;
}
BENCHMARK(BM_CaptureMessageForFrame)
    ->ArgNames({"w", "h", "noise"})
    ->Args({1920, 1080, SCREENSHOT})
    ->Args({1920, 1080, NOISE})
    ->Args({3840, 2160, SCREENSHOT})
    ->Args({3840, 2160, NOISE})
    ->Args({1920, 2160, NOISE})
    ->Args({1920, 1440, NOISE})
    ->Unit(benchmark::kMillisecond);

// The box scaling alone, as the 4K captures pay it once per quality tried.
void BM_FrameToRgbScaled(benchmark::State& state) {
  const auto& bytes = pixels(SCREENSHOT, 3840, 2160);
  for (auto _ : state) benchmark::DoNotOptimize(frame_to_rgb(3840, 2160, bytes, {1920, 1080}));
}
BENCHMARK(BM_FrameToRgbScaled)->Unit(benchmark::kMillisecond);

// The yardstick: libjpeg handed the red-green-blue picture at the encoded size, ready in memory, going down
// the same qualities until the file fits, without base64.
void BM_ReferenceLibjpeg(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0)),
             height = static_cast<std::uint32_t>(state.range(1));
  const auto& bytes = pixels(static_cast<Content>(state.range(2)), width, height);
  const auto size = std::get<FrameSize>(encoded_frame_size(width, height, CAPTURE_MAX_SIDE));
  const auto rgb = frame_to_rgb(width, height, bytes, size);
  std::size_t file = 0;
  int used = 0;
  for (auto _ : state) {
    for (const std::uint8_t quality : CAPTURE_QUALITIES) {
      auto jpeg = testing::reference_jpeg(rgb, size.width, size.height, quality);
      if (!jpeg) throw std::runtime_error("libjpeg failed");
      file = jpeg->size();
      used = quality;
      benchmark::DoNotOptimize(jpeg);
      if (base64_encoded_size(file) <= CAPTURE_MAX_BASE64) break;
    }
  }
  state.counters["jpeg_bytes"] = static_cast<double>(file);
  state.counters["quality"] = used;
}
BENCHMARK(BM_ReferenceLibjpeg)
    ->ArgNames({"w", "h", "noise"})
    ->Args({1920, 1080, SCREENSHOT})
    ->Args({1920, 1080, NOISE})
    ->Args({3840, 2160, SCREENSHOT})
    ->Args({3840, 2160, NOISE})
    ->Args({1920, 2160, NOISE})
    ->Args({1920, 1440, NOISE})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnix

BENCHMARK_MAIN();
