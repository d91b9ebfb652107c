#pragma once
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tarnix {

// How the rows handed to the JPEG writer are laid out.
enum class JpegPixels {
  Rgb,   // 3 bytes a pixel: red, green, blue
  Bgrx,  // 4 bytes a pixel: blue, green, red and a byte that is not read
};

// A picture given row by row, top to bottom, each row asked for once. `row` runs between the encoder's own
// calls, so it must not throw; the row it gives must stay readable until the next row is asked for.
struct JpegSource {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  JpegPixels pixels = JpegPixels::Rgb;
  const std::uint8_t* (*row)(void* context, std::uint32_t y) noexcept = nullptr;
  void* context = nullptr;
};

// Baseline JFIF at `quality` (1 to 100, scaling the standard tables), luma and chroma at full resolution,
// no marker besides JFIF's. Gives the file's bytes or the encoder's own message.
std::variant<std::vector<std::uint8_t>, std::string> write_jpeg(const JpegSource& source, int quality);

}  // namespace tarnix
