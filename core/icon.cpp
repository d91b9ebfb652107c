/*
 * Draws the tray status icon as a SIZE×SIZE RGBA picture and encodes it as PNG with libpng. Each
 * pixel is sampled at a 4×4 grid of points: a point inside the rounded square takes the mark
 * colour when it lies in either outline polygon and the square colour otherwise, and the palettes
 * with a badge then paint a disc near the lower right corner and clear a ring around it. A pixel's
 * colour is the mean of its covered samples and its alpha the covered share, which smooths the
 * edges. status_icon_png joins drawing and encoding; a failed encoding gives an empty vector.
 */
#include "core/icon.hpp"

#include <png.h>

#include <algorithm>
#include <csetjmp>

namespace tarnix {

namespace {

// In pixel units of the icon, with fractions.
struct Point {
  float x;
  float y;
};

// The two pieces of the mark; between them runs a diagonal gap in the square's colour.
constexpr Point OUTLINE_A[] = {
    {8.23f, 10.20f},  {7.45f, 10.38f},  {6.92f, 10.70f},  {6.45f, 11.20f},  {6.10f, 12.03f},
    {6.05f, 19.31f},  {6.11f, 20.23f},  {6.39f, 20.85f},  {6.85f, 21.35f},  {7.66f, 21.75f},
    {17.33f, 21.81f}, {18.51f, 21.71f}, {18.90f, 21.49f}, {19.21f, 21.15f}, {19.43f, 20.60f},
    {19.39f, 19.09f}, {19.23f, 18.72f}, {12.28f, 11.74f}, {10.64f, 10.36f}, {10.16f, 10.23f},
};
constexpr Point OUTLINE_B[] = {
    {18.29f, 10.20f}, {18.08f, 10.23f}, {17.46f, 10.50f}, {17.07f, 10.97f}, {16.93f, 11.50f},
    {16.97f, 13.31f}, {17.18f, 13.74f}, {24.24f, 20.80f}, {24.95f, 21.32f}, {25.23f, 21.34f},
    {25.48f, 21.26f}, {25.70f, 21.11f}, {25.85f, 20.90f}, {25.94f, 20.63f}, {25.96f, 13.23f},
    {25.86f, 11.68f}, {25.64f, 11.21f}, {25.33f, 10.81f}, {24.92f, 10.49f}, {24.45f, 10.28f},
    {23.93f, 10.20f},
};

struct Rgb {
  std::uint8_t r, g, b;
};

// When has_badge is false, badge is never read.
struct Palette {
  Rgb square;
  Rgb mark;
  bool has_badge;
  Rgb badge;
};

// The state picks an entry; states 2 and 3 add a badge.
constexpr Palette PALETTES[4] = {
    {{0x8B, 0x90, 0x99}, {0xEE, 0xEE, 0xEE}, false, {0, 0, 0}},
    {{0x2B, 0x2F, 0x36}, {0xFF, 0xFF, 0xFF}, false, {0, 0, 0}},
    {{0x2B, 0x2F, 0x36}, {0xFF, 0xFF, 0xFF}, true, {0xF5, 0x9E, 0x0B}},
    {{0x2B, 0x2F, 0x36}, {0xFF, 0xFF, 0xFF}, true, {0xEF, 0x44, 0x44}},
};

// Even-odd rule with a ray towards +x. The crossing abscissa is evaluated as multiply, divide, add in
// single precision, so samples right on an edge fall the same way every time.
template <std::size_t N>
bool inside(const Point (&outline)[N], float x, float y) {
  bool in = false;
  // Each polygon closes on itself: the last point joins the first through the modulo.
  for (std::size_t k = 0; k < N; ++k) {
    const Point a = outline[k];
    const Point b = outline[(k + 1) % N];
    // The half-open test counts a vertex lying on the sample's row once, and it skips horizontal
    // edges, so b.y − a.y is never zero below.
    if ((a.y > y) != (b.y > y)) {
      const float product = (y - a.y) * (b.x - a.x);
      const float quotient = product / (b.y - a.y);
      if (x < a.x + quotient) in = !in;
    }
  }
  return in;
}

// The square covers [2, 30) on both axes; dx and dy are the distance beyond the inner box 9–23, so
// the corners are arcs of radius 7 (49 = 7²). At (2.1, 2.1), dx = dy = 6.9 and 95.2 > 49, so the
// point lies outside.
bool in_rounded_square(float x, float y) {
  if (!(x >= 2.0f && x < 30.0f && y >= 2.0f && y < 30.0f)) return false;
  const float dx = std::max({9.0f - x, x - 23.0f, 0.0f});
  const float dy = std::max({9.0f - y, y - 23.0f, 0.0f});
  return dx * dx + dy * dy <= 49.0f;
}

}  // namespace

IconPicture draw_status_icon(std::uint8_t state) {
  // Any state above 3 uses the last palette.
  const Palette& palette = PALETTES[std::min<std::uint8_t>(state, 3)];
  // Zero-initialised, so pixels with no covered sample stay fully transparent.
  IconPicture picture{};
  for (std::size_t py = 0; py < SIZE; ++py) {
    for (std::size_t px = 0; px < SIZE; ++px) {
      unsigned n = 0, r = 0, g = 0, b = 0;
      for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
          // Samples sit at offsets 0.125, 0.375, 0.625 and 0.875 within the pixel.
          const float x = static_cast<float>(px) + (static_cast<float>(i) + 0.5f) * 0.25f;
          const float y = static_cast<float>(py) + (static_cast<float>(j) + 0.5f) * 0.25f;
          const Rgb* colour = nullptr;
          if (in_rounded_square(x, y)) {
            colour = inside(OUTLINE_A, x, y) || inside(OUTLINE_B, x, y) ? &palette.mark : &palette.square;
          }
          // The badge comes last, so it covers square and mark: a disc of radius 5.5 (30.25)
          // around (24.5, 24.5), and out to radius 7.5 (56.25) a ring with no colour at all.
          if (palette.has_badge) {
            const float ex = x - 24.5f;
            const float ey = y - 24.5f;
            const float d2 = ex * ex + ey * ey;
            if (d2 <= 30.25f) {
              colour = &palette.badge;
            } else if (d2 <= 56.25f) {
              colour = nullptr;  // the transparent ring that sets the badge apart
            }
          }
          if (colour != nullptr) {
            ++n;
            r += colour->r;
            g += colour->g;
            b += colour->b;
          }
        }
      }
      if (n == 0) continue;
      std::uint8_t* pixel = &picture[(py * SIZE + px) * 4];
      pixel[0] = static_cast<std::uint8_t>(r / n);
      pixel[1] = static_cast<std::uint8_t>(g / n);
      pixel[2] = static_cast<std::uint8_t>(b / n);
      // The colour above averages only covered samples, so edges are not darkened; alpha carries
      // the coverage, so 8 of 16 samples give 127.
      pixel[3] = static_cast<std::uint8_t>(255 * n / 16);
    }
  }
  return picture;
}

namespace {

void append_to_vector(png_structp png, png_bytep data, png_size_t length) {
  // The vector is the one encode_png hands to png_set_write_fn.
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  bool failed = false;
  try {
    out->insert(out->end(), data, data + length);
  } catch (...) {
    failed = true;  // no exception may cross libpng's C frames
  }
  // png_error does not return: it jumps back to the setjmp in encode_png, which frees libpng's
  // structs and reports failure.
  if (failed) png_error(png, "out of memory");
}

// Output goes to memory, so there is nothing to flush.
void flush_nothing(png_structp) {}

// Kept apart from status_icon_png so that nothing with a destructor lives in the frame that setjmp
// returns into.
bool encode_png(const IconPicture& picture, std::vector<std::uint8_t>& out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // A nonzero return means libpng hit an error in a later call and jumped back here.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, append_to_vector, flush_nothing);
  png_set_IHDR(png, info, SIZE, SIZE, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // zlib level 1 favours speed over size; with all filters allowed libpng may pick a filter for
  // each row.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  // One pointer a row into the picture, rows SIZE·4 bytes apart; the cast is needed because
  // libpng's row type is not const.
  png_bytep rows[SIZE];
  for (std::size_t y = 0; y < SIZE; ++y) {
    rows[y] = const_cast<png_bytep>(&picture[y * SIZE * 4]);
  }
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::vector<std::uint8_t> status_icon_png(std::uint8_t state) {
  // Draws and encodes in one step; the result is empty when encoding failed.
  return icon_png(draw_status_icon(state));
}

std::vector<std::uint8_t> icon_png(const IconPicture& picture) {
  static_assert(sizeof(IconPicture) == SIZE * SIZE * 4, "draw makes SIZE×SIZE RGBA");
  std::vector<std::uint8_t> out;
  out.reserve(2048);
  // A failed encoding may leave part of a PNG behind, so the output is cleared and callers see
  // either a whole file or nothing.
  if (!encode_png(picture, out)) out.clear();
  return out;
}

}  // namespace tarnix
