/*
 * Tests the tray status icon drawn by draw_status_icon for states 0 to 3. Each picture is a
 * row-major RGBA byte array that is 32 pixels square, as the PNG header check confirms. The tests
 * check transparent corners, body colours and antialiased edges along one row. They also check
 * that badge states change only the corner around the badge, that states above 3 are clamped,
 * fixed hashes of every picture, and that status_icon_png decodes back to the same bytes.
 */
#include "core/icon.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstdint>
#include <vector>

namespace tarnix {
namespace {

using Rgba = std::array<std::uint8_t, 4>;

// Four bytes per pixel, row by row: pixel (16, 5) starts at (5 * 32 + 16) * 4 = 704.
Rgba pixel(const IconPicture& picture, std::size_t x, std::size_t y) {
  const std::size_t at = (y * SIZE + x) * 4;
  return {picture[at], picture[at + 1], picture[at + 2], picture[at + 3]};
}

// Each pixel is sampled on a 4×4 grid at quarter-pixel steps, measured from the point (24.5,
// 24.5). 56.25 is 7.5 squared. For pixel (24, 24) the first sample lies at (-0.375, -0.375).
bool sample_near_badge(std::size_t x, std::size_t y) {
  // Some sample point of the pixel lies within 7.5 of the badge's centre.
  for (int j = 0; j < 4; ++j) {
    for (int i = 0; i < 4; ++i) {
      const double sx = x + (i + 0.5) * 0.25 - 24.5;
      const double sy = y + (j + 0.5) * 0.25 - 24.5;
      if (sx * sx + sy * sy <= 56.25) return true;
    }
  }
  return false;
}

// All four corners are fully transparent in every state, and pixel (16, 5) shows the body colour:
// grey for state 0, dark for the others.
TEST(StatusIcon, CornersAreTransparentAndTheBodyIsOpaque) {
  const Rgba squares[] = {
      {0x8B, 0x90, 0x99, 255}, {0x2B, 0x2F, 0x36, 255}, {0x2B, 0x2F, 0x36, 255}, {0x2B, 0x2F, 0x36, 255}};
  for (std::uint8_t state = 0; state < 4; ++state) {
    const IconPicture picture = draw_status_icon(state);
    for (auto [x, y] : {std::pair{0, 0}, {31, 0}, {0, 31}, {31, 31}}) {
      EXPECT_EQ(pixel(picture, x, y), (Rgba{0, 0, 0, 0})) << int(state) << " " << x << "," << y;
    }
    EXPECT_EQ(pixel(picture, 16, 5), squares[state]) << int(state);
  }
}

// Along row 15 of state 1, the mark is fully white from x 10 to 14. Pixels 15, 16, 18 and 19 are
// edge blends, and 17 is plain body.
TEST(StatusIcon, RowFifteenCrossesTheMarkAndTheGap) {
  const IconPicture picture = draw_status_icon(1);
  for (std::size_t x = 10; x <= 14; ++x) EXPECT_EQ(pixel(picture, x, 15), (Rgba{255, 255, 255, 255})) << x;
  EXPECT_EQ(pixel(picture, 17, 15), (Rgba{0x2B, 0x2F, 0x36, 255}));
  EXPECT_EQ(pixel(picture, 15, 15), (Rgba{241, 242, 242, 255}));
  EXPECT_EQ(pixel(picture, 16, 15), (Rgba{82, 86, 91, 255}));
  EXPECT_EQ(pixel(picture, 18, 15), (Rgba{82, 86, 91, 255}));
  EXPECT_EQ(pixel(picture, 19, 15), (Rgba{241, 242, 242, 255}));
}

// Away from the badge, states 2 and 3 equal state 1 pixel for pixel. 30.25 is 5.5 squared, so the
// ring lies between radius 5.5 and 7.5. The 40 pixels whose every sample falls inside it are empty
// in state 3.
TEST(StatusIcon, BadgesChangeOnlyTheirCorner) {
  const IconPicture one = draw_status_icon(1);
  const IconPicture two = draw_status_icon(2);
  const IconPicture three = draw_status_icon(3);
  int ring = 0;
  for (std::size_t y = 0; y < SIZE; ++y) {
    for (std::size_t x = 0; x < SIZE; ++x) {
      if (!sample_near_badge(x, y)) {
        EXPECT_EQ(pixel(two, x, y), pixel(one, x, y)) << x << "," << y;
        EXPECT_EQ(pixel(three, x, y), pixel(one, x, y)) << x << "," << y;
        continue;
      }
      // Pixels whose every sample falls in the ring between the badge and the square stay empty.
      bool all_in_ring = true;
      for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
          const double sx = x + (i + 0.5) * 0.25 - 24.5;
          const double sy = y + (j + 0.5) * 0.25 - 24.5;
          const double d2 = sx * sx + sy * sy;
          if (d2 <= 30.25 || d2 > 56.25) all_in_ring = false;
        }
      }
      if (all_in_ring) {
        ++ring;
        EXPECT_EQ(pixel(three, x, y), (Rgba{0, 0, 0, 0})) << x << "," << y;
      }
    }
  }
  // The count pins the ring's size, so a moved or resized badge fails here.
  EXPECT_EQ(ring, 40);
  EXPECT_EQ(pixel(three, 24, 24), (Rgba{0xEF, 0x44, 0x44, 255}));
  EXPECT_EQ(pixel(two, 24, 24), (Rgba{0xF5, 0x9E, 0x0B, 255}));
}

// State 0 has the same alpha at every pixel as state 1. Only the colours are swapped: white
// becomes light grey and the dark body becomes mid grey.
TEST(StatusIcon, GreyStateHasTheSameCoverageInOtherColours) {
  const IconPicture grey = draw_status_icon(0);
  const IconPicture dark = draw_status_icon(1);
  for (std::size_t y = 0; y < SIZE; ++y) {
    for (std::size_t x = 0; x < SIZE; ++x) {
      const Rgba g = pixel(grey, x, y);
      const Rgba d = pixel(dark, x, y);
      EXPECT_EQ(g[3], d[3]) << x << "," << y;
      if (d == Rgba{255, 255, 255, 255}) {
        EXPECT_EQ(g, (Rgba{0xEE, 0xEE, 0xEE, 255}));
      }
      if (d == Rgba{0x2B, 0x2F, 0x36, 255}) {
        EXPECT_EQ(g, (Rgba{0x8B, 0x90, 0x99, 255}));
      }
    }
  }
}

// Any state above 3 draws exactly as 3.
TEST(StatusIcon, StatesAboveThreeAreDrawnAsThree) {
  EXPECT_EQ(draw_status_icon(4), draw_status_icon(3));
  EXPECT_EQ(draw_status_icon(255), draw_status_icon(3));
}

// Guards the single-precision evaluation order of the edge test: a change in it moves samples that lie
// right on an edge.
TEST(StatusIcon, PicturesMatchTheirGoldenHashes) {
  // One expected hash per state, in state order.
  const std::uint64_t expected[] = {2748225676270064083ull, 6315891153815663948ull, 6043604377774079825ull,
                                    1985760980479105694ull};
  for (std::uint8_t state = 0; state < 4; ++state) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (std::uint8_t byte : draw_status_icon(state)) hash = (hash ^ byte) * 1099511628211ull;
    EXPECT_EQ(hash, expected[state]) << int(state);
  }
}

TEST(StatusIcon, PngDecodesToTheSamePicture) {
  for (std::uint8_t state = 0; state < 4; ++state) {
    const std::vector<std::uint8_t> png = status_icon_png(state);
    // 33 bytes is the 8-byte signature plus a whole IHDR chunk, so the header bytes below exist.
    ASSERT_GT(png.size(), 33u);
    // IHDR: 32 × 32, bit depth 8, colour type 6.
    const std::uint8_t ihdr[] = {0, 0, 0, 32, 0, 0, 0, 32, 8, 6};
    // The IHDR data starts at offset 16, after the signature and the chunk's length and type
    // fields.
    EXPECT_TRUE(std::equal(std::begin(ihdr), std::end(ihdr), png.begin() + 16)) << int(state);

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // libpng's simplified API decodes to RGBA, so the result is comparable byte for byte.
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> decoded(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr)) << image.message;
    const IconPicture picture = draw_status_icon(state);
    // 32 × 32 pixels × 4 bytes.
    ASSERT_EQ(decoded.size(), 4096u);
    EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), picture.begin())) << int(state);
  }
}

}  // namespace
}  // namespace tarnix
