/*
 * Tests the screen capture path. frame_fingerprint reduces a BGRA frame to a 64×36 grid of luma
 * samples. fingerprint_difference and should_send_frame compare such grids to decide when a frame
 * goes out. encoded_frame_size and frame_to_rgb pick the target size and box-average the pixels
 * into RGB. encode_frame_jpeg compresses the result, and capture_message_for_frame lowers the
 * quality until the base64 text fits a limit. The JPEG output is compared byte for byte with a
 * libjpeg reference and also checked by decoding, which pins the encoder settings down exactly.
 */
#include "core/screen.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "core/base64.hpp"
#include "tests/support/libjpeg_reference.hpp"

namespace tarnix {
namespace {

using testing::decode_jpeg;
using testing::reference_jpeg;

// A BGRA picture filled by `pixel(x, y)`, which gives {blue, green, red}; alpha is set to junk that must not
// matter.
template <class F>
std::vector<std::uint8_t> picture(std::uint32_t width, std::uint32_t height, F pixel) {
  // Four bytes per pixel in rows with no padding. width is widened to size_t before multiplying,
  // so the product is taken in size_t rather than 32 bits.
  std::vector<std::uint8_t> bytes(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::array<std::uint8_t, 3> bgr = pixel(x, y);
      std::uint8_t* p = bytes.data() + (std::size_t{y} * width + x) * 4;
      p[0] = bgr[0];
      p[1] = bgr[1];
      p[2] = bgr[2];
      // Alpha varies with position, so any code that read it would give results that depend on
      // where a pixel sits.
      p[3] = static_cast<std::uint8_t>(x * 7 + y * 13);
    }
  }
  return bytes;
}

std::vector<std::uint8_t> plain(std::uint32_t width, std::uint32_t height, std::uint8_t b, std::uint8_t g,
                                std::uint8_t r) {
  return picture(width, height, [&](std::uint32_t, std::uint32_t) { return std::array{b, g, r}; });
}

// ---- fingerprint ----

TEST(FrameFingerprint, PlainColoursGiveTheirLuma) {
  struct Case {
    std::uint8_t b, g, r, luma;
  };
  // The expected lumas are consistent with (77·r + 150·g + 29·b) >> 8. For example, pure red gives
  // 255·77 >> 8 = 76 and pure blue gives 255·29 >> 8 = 28, while greys map to themselves.
  const Case cases[] = {
      {255, 255, 255, 255}, {0, 0, 255, 76}, {0, 255, 0, 149},
      {255, 0, 0, 28},      {0, 0, 0, 0},    {77, 77, 77, 77},
  };
  for (const Case& c : cases) {
    const auto fingerprint = frame_fingerprint(100, 50, plain(100, 50, c.b, c.g, c.r));
    ASSERT_TRUE(fingerprint.has_value());
    // A uniform picture must give the same luma in every one of the 2304 cells.
    for (std::uint8_t cell : *fingerprint)
      ASSERT_EQ(cell, c.luma) << int(c.b) << "," << int(c.g) << "," << int(c.r);
  }
}

// Lights one pixel column (or row) at a time: it is sampled by the cells whose value moves off 0.
std::map<std::uint32_t, std::set<std::uint32_t>> sampled_lines(std::uint32_t width, std::uint32_t height,
                                                               bool columns) {
  std::map<std::uint32_t, std::set<std::uint32_t>> sampled;  // cell column (or row) → pixel columns (or rows)
  // Renders one picture per pixel line, with that line at 255 and everything else black. The cost
  // is therefore the number of lines times a full fingerprint.
  for (std::uint32_t line = 0; line < (columns ? width : height); ++line) {
    const auto fingerprint =
        frame_fingerprint(width, height, picture(width, height, [&](std::uint32_t x, std::uint32_t y) {
                            const std::uint8_t v = (columns ? x : y) == line ? 255 : 0;
                            return std::array{v, v, v};
                          }));
    // The grid is read row-major as 36 rows of 64 cells.
    for (std::uint32_t row = 0; row < 36; ++row) {
      for (std::uint32_t column = 0; column < 64; ++column) {
        const bool lit = (*fingerprint)[row * 64 + column] != 0;
        // A line is sampled alike in every cell along it: a lit column lights a whole column of cells.
        const bool first_lit = (*fingerprint)[columns ? column : row * 64] != 0;
        EXPECT_EQ(lit, first_lit) << "line " << line << ", cell " << row << "," << column;
        // Every lit cell records the line. A pixel line seen by several cells of one cell line
        // therefore lands in one set, and a cell line may collect several pixel lines.
        if (lit) sampled[columns ? column : row].insert(line);
      }
    }
  }
  return sampled;
}

TEST(FrameFingerprint, SamplesTheMiddleOfEachShareOfACell) {
  const auto columns = sampled_lines(100, 50, true);
  const auto rows = sampled_lines(100, 50, false);
  // Every one of the 64 cell columns and 36 cell rows must sample at least one pixel line.
  ASSERT_EQ(columns.size(), 64u);
  ASSERT_EQ(rows.size(), 36u);
  // Cell 0 sees only pixel 0, while cells 1 and 63 each see two pixel columns. Samples spread
  // within each cell's share rather than sitting at one fixed point.
  EXPECT_EQ(columns.at(0), (std::set<std::uint32_t>{0}));
  EXPECT_EQ(columns.at(1), (std::set<std::uint32_t>{1, 2}));
  EXPECT_EQ(columns.at(63), (std::set<std::uint32_t>{98, 99}));
  EXPECT_EQ(rows.at(0), (std::set<std::uint32_t>{0}));
  EXPECT_EQ(rows.at(35), (std::set<std::uint32_t>{48, 49}));
}

TEST(FrameFingerprint, SamplesEightEvenlySpreadPointsOfA720pCell) {
  // Cells are 20 × 20 pixels. Cell column c lights the pixel column at offset c mod 20 inside it (and cell
  // row r the pixel row at offset r mod 20): a cell moves off 0 exactly when that offset is sampled. Each
  // offset is tried by at least one cell.
  const auto columns = frame_fingerprint(1280, 720, picture(1280, 720, [](std::uint32_t x, std::uint32_t) {
                                           const std::uint8_t v = x % 20 == (x / 20) % 20 ? 255 : 0;
                                           return std::array{v, v, v};
                                         }));
  const auto rows = frame_fingerprint(1280, 720, picture(1280, 720, [](std::uint32_t, std::uint32_t y) {
                                        const std::uint8_t v = y % 20 == (y / 20) % 20 ? 255 : 0;
                                        return std::array{v, v, v};
                                      }));
  ASSERT_TRUE(columns && rows);
  // These offsets are floor((k + 0.5) · 20 / 8) for k = 0…7, that is 1.25, 3.75, 6.25, … 18.75
  // rounded down: the middles of eight equal shares of a 20-pixel cell.
  const std::set<std::uint32_t> expected{1, 3, 6, 8, 11, 13, 16, 18};
  for (std::uint32_t r = 0; r < 36; ++r) {
    for (std::uint32_t c = 0; c < 64; ++c) {
      // One of eight sample columns (or rows) lit: 255 / 8, rounded down.
      EXPECT_EQ((*columns)[r * 64 + c], expected.count(c % 20) ? 31 : 0) << r << "," << c;
      // Rows are checked like columns, using cell row r. With 36 rows, r mod 20 still reaches all
      // twenty offsets.
      EXPECT_EQ((*rows)[r * 64 + c], expected.count(r % 20) ? 31 : 0) << r << "," << c;
    }
  }
}

TEST(FrameFingerprint, TinyPictureRepeatsItsPixels) {
  // 40 × 20: each cell is one pixel, whose grey value encodes its coordinates (x·6 and y·12 in two pictures).
  const auto by_column = frame_fingerprint(40, 20, picture(40, 20, [](std::uint32_t x, std::uint32_t) {
                                             const auto v = static_cast<std::uint8_t>(x * 6);
                                             return std::array{v, v, v};
                                           }));
  const auto by_row = frame_fingerprint(40, 20, picture(40, 20, [](std::uint32_t, std::uint32_t y) {
                                          const auto v = static_cast<std::uint8_t>(y * 12);
                                          return std::array{v, v, v};
                                        }));
  ASSERT_TRUE(by_column && by_row);
  for (std::uint32_t r = 0; r < 36; ++r) {
    for (std::uint32_t c = 0; c < 64; ++c) {
      // Cell column c reads pixel column c·40/64 rounded down. For example, c = 5 gives 3.125, so
      // pixel 3 with value 18. With under one pixel per cell, all of a cell's samples land on that
      // one pixel.
      EXPECT_EQ((*by_column)[r * 64 + c], c * 40 / 64 * 6) << r << "," << c;
      // Cell row r reads pixel row r·20/36. For example, r = 35 gives 19.44, so pixel row 19 with
      // value 228.
      EXPECT_EQ((*by_row)[r * 64 + c], r * 20 / 36 * 12) << r << "," << c;
    }
  }
}

TEST(FrameFingerprint, RefusesPicturesThatAreNotWhole) {
  struct Case {
    std::uint32_t width, height;
    std::size_t bytes;
    bool whole;
  };
  // A frame is whole when both sides are non-zero and the buffer holds at least width·height·4
  // bytes; extra bytes are allowed, as 401 shows. Sizes whose byte count cannot be formed are
  // refused.
  const Case cases[] = {
      {10, 10, 400, true},
      {10, 10, 401, true},
      {10, 10, 399, false},
      {10, 10, 0, false},
      {0, 10, 0, false},
      {10, 0, 0, false},
      {0, 0, 400, false},
      {1, 1, 4, true},
      {1u << 31, 1u << 31, 16, false},  // an area of 2^62 cannot be addressed
      {0xffffffffu, 0xffffffffu, 16, false},
  };
  for (const Case& c : cases) {
    // Every byte is 200, so only the sizes decide each outcome.
    const std::vector<std::uint8_t> bytes(c.bytes, 200);
    EXPECT_EQ(frame_fingerprint(c.width, c.height, bytes).has_value(), c.whole)
        << c.width << "x" << c.height << " " << c.bytes;
  }
}

// ---- difference and send decision ----

// A fingerprint whose cells sum to `total`, filled from the first cell on: two of them differ by exactly the
// difference of their totals.
FrameFingerprint level(std::uint32_t total) {
  // Puts 255 in each cell from cell 0 on and the remainder in the next, so level(600) is 255, 255,
  // 90, then zeros. Between two levels each cell of the smaller one is at most the larger one's
  // cell, so their cell-by-cell difference sums to the difference of the totals.
  FrameFingerprint f{};
  for (std::size_t i = 0; i < f.size() && total > 0; ++i) {
    f[i] = static_cast<std::uint8_t>(std::min<std::uint32_t>(total, 255));
    total -= f[i];
  }
  return f;
}

// The full sum is 2304 cells · 255 = 587520. The thresholds fall between 5875 and 5876 (about 1 %)
// and between 23500 and 23501 (about 4 %), which fits a difference equal to the absolute cell sum
// over 587520. Black against white gives exactly 1.0, and the difference is symmetric.
TEST(FrameDifference, ThresholdsFallBetweenTheseSums) {
  EXPECT_LT(fingerprint_difference(level(5875), level(0)), FRAME_SAME_DIFF);
  EXPECT_GE(fingerprint_difference(level(5876), level(0)), FRAME_SAME_DIFF);
  EXPECT_LE(fingerprint_difference(level(23500), level(0)), FRAME_RESEND_DIFF);
  EXPECT_GT(fingerprint_difference(level(23501), level(0)), FRAME_RESEND_DIFF);
  EXPECT_EQ(fingerprint_difference(level(0), level(2304 * 255)), 1.0f);
  EXPECT_EQ(fingerprint_difference(level(100), level(7000)), fingerprint_difference(level(7000), level(100)));
}

struct Step {
  // picture is the total passed to level, at is the clock value given to should_send_frame, and
  // sent is the result expected for that step.
  std::uint32_t picture;  // the total of a `level` fingerprint
  std::uint64_t at;
  bool sent;
};

struct Timeline {
  const char* name;
  std::vector<Step> steps;
};

TEST(ShouldSendFrame, Timelines) {
  // From the timelines: the first frame is never sent. A picture that stays within the 1 % margin
  // of the one it last changed to goes once, 1500 after that change, and then not again while it
  // holds. After a send, another picture is sent only if it differs from the sent one by more than
  // 4 % and a resend wait has passed. A clock that goes backwards adds no time.
  const Timeline timelines[] = {
      {"a still picture goes once",
       {{0, 0, false}, {0, 1000, false}, {0, 1500, true}, {0, 10000, false}, {0, 60000, false}}},
      {"a change restarts the wait",
       {{0, 0, false}, {0, 1499, false}, {9000, 1499, false}, {9000, 2998, false}, {9000, 2999, true}}},
      {"within the unchanged margin the reference stays",
       {{0, 0, false}, {5875, 1000, false}, {5875, 1500, true}}},
      {"just past the margin is a change",
       {{0, 0, false}, {5876, 1000, false}, {5876, 1500, false}, {5876, 2500, true}}},
      {"a clearly new picture goes after the resend wait",
       {{0, 0, false},
        {0, 1500, true},
        {30000, 11000, false},
        {30000, 12499, false},
        {30000, 12500, true},
        {30000, 21000, false}}},
      {"a new picture only 4 % away is not sent",
       {{0, 0, false}, {0, 1500, true}, {23500, 11000, false}, {23500, 12500, false}, {23500, 50000, false}}},
      {"just over 4 % is sent",
       {{0, 0, false}, {0, 1500, true}, {23501, 11000, false}, {23501, 12500, true}}},
      {"a new picture waits out the resend time",
       {{0, 0, false},
        {0, 1500, true},
        {30000, 2000, false},
        {30000, 3500, false},
        {30000, 9999, false},
        {30000, 10000, true}}},
      {"a slow drift is measured against the picture as it last changed",
       {{0, 0, false}, {5000, 1000, false}, {10000, 1400, false}, {10000, 2000, false}, {10000, 2900, true}}},
      {"a clock going backwards counts as no time passed",
       {{0, 5000, false}, {0, 1000, false}, {0, 6499, false}, {0, 6500, true}}},
      {"a resend time reaching back before the last send is no time passed",
       {{0, 20000, false},
        {0, 21500, true},
        {30000, 100, false},
        {30000, 1600, false},
        {30000, 30000, true}}},
  };
  // A new FrameSendState for each timeline means every first step starts with no reference picture
  // and no earlier send.
  for (const Timeline& timeline : timelines) {
    FrameSendState state;
    for (const Step& step : timeline.steps) {
      EXPECT_EQ(should_send_frame(state, level(step.picture), step.at), step.sent)
          << timeline.name << ": picture " << step.picture << " at " << step.at;
    }
  }
}

TEST(ShouldSendFrame, RemembersWhatWasSentAndWhenThePictureChanged) {
  FrameSendState state;
  should_send_frame(state, level(0), 0);
  should_send_frame(state, level(4000), 1500);  // unchanged: sent, the reference stays
  // sent and sent_at record the picture actually sent and when. previous and changed_at still hold
  // level(0) and 0, because 4000 lies within the margin and does not count as a change.
  EXPECT_EQ(state.sent, level(4000));
  EXPECT_EQ(state.sent_at, 1500u);
  EXPECT_EQ(state.previous, level(0));
  EXPECT_EQ(state.changed_at, 0u);
}

}  // namespace
}  // namespace tarnix

namespace tarnix {
namespace {

// ---- scaling ----

TEST(EncodedFrameSize, WidthIsLimitedAndHeightFollows) {
  struct Case {
    std::uint32_t width, height, max_width;
    FrameSize expected;
  };
  // A width above max_width becomes max_width, and the height scales by the same ratio, rounded to
  // nearest and at least 1. For example, 1001·1920/3000 = 640.64 gives 641, 10·1920/4000 = 4.8
  // gives 5, and 1·1920/5000 gives 1. A max_width of 0 acts as 1.
  const Case cases[] = {
      {2560, 1440, 1920, {1920, 1080}},
      {3840, 2160, 1920, {1920, 1080}},
      {1000, 3000, 1920, {1000, 3000}},
      {4000, 10, 1920, {1920, 5}},
      {5000, 1, 1920, {1920, 1}},
      {1920, 1080, 1920, {1920, 1080}},
      {3000, 1001, 1920, {1920, 641}},  // 640.64 rounds up
      {3000, 1000, 1920, {1920, 640}},
      {2001, 1, 1920, {1920, 1}},
      {10, 10, 0, {1, 1}},
      {10, 30, 1, {1, 3}},
      {1920, 65500, 1920, {1920, 65500}},
      {3840, 131000, 1920, {1920, 65500}},
  };
  for (const Case& c : cases) {
    const auto got = encoded_frame_size(c.width, c.height, c.max_width);
    ASSERT_TRUE(std::holds_alternative<FrameSize>(got)) << c.width << "x" << c.height;
    EXPECT_EQ(std::get<FrameSize>(got), c.expected) << c.width << "x" << c.height;
  }
}

TEST(EncodedFrameSize, RefusesTooTallTargets) {
  struct Case {
    std::uint32_t width, height;
    const char* message;
  };
  // The limit applies to the scaled height. 131002 halved is 65501 and is refused, while 131000
  // halved is 65500 and passes, as the previous test shows.
  const Case cases[] = {
      {2000, 100000, "a 2000×100000 window is too tall to send"},
      {1920, 70000, "a 1920×70000 window is too tall to send"},
      // libjpeg stops at 65500 rows, below what a JPEG header could hold.
      {1920, 65501, "a 1920×65501 window is too tall to send"},
      {3840, 131002, "a 3840×131002 window is too tall to send"},
      {1, 0xffffffffu, "a 1×4294967295 window is too tall to send"},
  };
  for (const Case& c : cases) {
    const auto got = encoded_frame_size(c.width, c.height, CAPTURE_MAX_SIDE);
    ASSERT_TRUE(std::holds_alternative<PictureError>(got)) << c.width << "x" << c.height;
    EXPECT_EQ(std::get<PictureError>(got).message, c.message);
  }
}

TEST(FrameToRgb, SwapsChannelsAtTheSameSize) {
  const auto bytes = picture(3, 2, [](std::uint32_t x, std::uint32_t y) {
    return std::array<std::uint8_t, 3>{std::uint8_t(x), std::uint8_t(10 + y), std::uint8_t(20 + x + y)};
  });
  // The output is packed RGB, three bytes per pixel, taken from bytes 2, 1, 0 of each BGRA pixel
  // with alpha dropped. Pixel (0,0) has BGR 0, 10, 20 and so becomes 20, 10, 0.
  EXPECT_EQ(frame_to_rgb(3, 2, bytes, {3, 2}),
            (std::vector<std::uint8_t>{20, 10, 0, 21, 10, 1, 22, 10, 2, 21, 11, 0, 22, 11, 1, 23, 11, 2}));
}

TEST(FrameToRgb, EachTargetPixelIsTheRoundedMeanOfItsBox) {
  // 5 × 3 to 2 × 1: boxes are columns 0–1 and 2–4, all three rows (6 and 9 pixels).
  const std::uint8_t red[3][5] = {{0, 1, 10, 20, 30}, {2, 2, 0, 0, 0}, {0, 0, 0, 0, 4}};
  const auto bytes = picture(5, 3, [&](std::uint32_t x, std::uint32_t y) {
    return std::array<std::uint8_t, 3>{std::uint8_t(y == 0 ? 255 : 0), 7, red[y][x]};
  });
  // red: (5 + 3) / 6 = 1 (5/6 rounds to 1); (64 + 4) / 9 = 7 (7.1); green 7; blue (255·2 + 3) / 6 = 85,
  // (255·3 + 4) / 9 = 85.
  EXPECT_EQ(frame_to_rgb(5, 3, bytes, {2, 1}), (std::vector<std::uint8_t>{1, 7, 85, 7, 7, 85}));
  // A half rounds up: 1 and 2 → 2 (1.5).
  const auto pair = picture(2, 1, [](std::uint32_t x, std::uint32_t) {
    return std::array<std::uint8_t, 3>{0, 0, std::uint8_t(x + 1)};
  });
  EXPECT_EQ(frame_to_rgb(2, 1, pair, {1, 1}), (std::vector<std::uint8_t>{2, 0, 0}));
}

TEST(FrameToRgb, MatchesAPlainBoxMeanOnOddSizes) {
  struct Case {
    std::uint32_t width, height;
    FrameSize target;
  };
  // Uneven boxes, boxes of one row, boxes of more than 4096 pixels, and exact halves.
  const Case cases[] = {{97, 89, {13, 7}}, {5000, 3, {1920, 1}}, {1283, 723, {960, 541}}, {8200, 3, {2, 1}},
                        {8, 8, {1, 1}},    {64, 36, {32, 18}},   {2, 2, {1, 1}}};
  // A fixed linear congruential sequence makes the pictures identical on every run.
  std::uint32_t seed = 1;
  for (const Case& c : cases) {
    const auto bytes = picture(c.width, c.height, [&](std::uint32_t, std::uint32_t) {
      seed = seed * 1103515245u + 12345u;
      return std::array<std::uint8_t, 3>{std::uint8_t(seed >> 24), std::uint8_t(seed >> 16),
                                         std::uint8_t(seed >> 8)};
    });
    const auto rgb = frame_to_rgb(c.width, c.height, bytes, c.target);
    ASSERT_EQ(rgb.size(), std::size_t{c.target.width} * c.target.height * 3);
    std::size_t mismatches = 0;
    for (std::uint32_t ty = 0; ty < c.target.height; ++ty) {
      // This recomputes each target pixel's box from source rows ty·h/th up to (ty+1)·h/th, and
      // columns likewise. The mean is then rounded with halves going up, as (sum + n/2) / n.
      const std::uint32_t y0 = ty * c.height / c.target.height, y1 = (ty + 1) * c.height / c.target.height;
      for (std::uint32_t tx = 0; tx < c.target.width; ++tx) {
        const std::uint64_t x0 = std::uint64_t{tx} * c.width / c.target.width;
        const std::uint64_t x1 = std::uint64_t{tx + 1} * c.width / c.target.width;
        for (int channel = 0; channel < 3; ++channel) {
          std::uint64_t sum = 0;
          for (std::uint32_t y = y0; y < y1; ++y) {
            for (std::uint64_t x = x0; x < x1; ++x)
              sum += bytes[(y * std::uint64_t{c.width} + x) * 4 + 2 - channel];
          }
          const std::uint64_t n = (y1 - y0) * (x1 - x0);
          if (rgb[(std::size_t{ty} * c.target.width + tx) * 3 + channel] != (sum + n / 2) / n) ++mismatches;
        }
      }
    }
    // Every channel byte must match the plain box mean, not just come close to it.
    EXPECT_EQ(mismatches, 0u) << c.width << "x" << c.height;
  }
}

TEST(FrameToRgb, BoxesTallerThan32BitSumsHold) {
  // 17,000,000 rows of 255 add up past 2^32.
  const std::vector<std::uint8_t> bytes(std::size_t{17'000'000} * 4, 255);
  // The sum here is 17,000,000 · 255 = 4,335,000,000, which is above 2^32, yet the mean must still
  // be 255.
  EXPECT_EQ(frame_to_rgb(1, 17'000'000, bytes, {1, 1}), (std::vector<std::uint8_t>{255, 255, 255}));
}

// ---- JPEG ----

EncodedFrame encode_ok(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& bytes,
                       std::uint8_t quality, std::uint32_t max_width = CAPTURE_MAX_SIDE) {
  auto result = encode_frame_jpeg(width, height, bytes, max_width, quality);
  // The encoder's message is recorded as a test failure before std::get throws on the error, so
  // the cause appears in the log.
  if (auto* error = std::get_if<PictureError>(&result)) ADD_FAILURE() << error->message;
  return std::get<EncodedFrame>(std::move(result));
}

TEST(EncodeFrameJpeg, BlueStaysBlue) {
  struct Case {
    std::uint32_t width, height;
    FrameSize encoded;
  };
  // Encoded in place and through the box scaler.
  for (const Case& c : {Case{64, 48, {64, 48}}, Case{3000, 20, {1920, 13}}}) {
    const auto frame = encode_ok(c.width, c.height, plain(c.width, c.height, 255, 0, 0), 80);
    EXPECT_EQ(frame.width, c.encoded.width);
    EXPECT_EQ(frame.height, c.encoded.height);
    // The decoder returns red, green, blue, so byte i + 2 is blue.
    const auto decoded = decode_jpeg(frame.jpeg.bytes(), frame.width, frame.height);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->header.width, c.encoded.width);
    EXPECT_EQ(decoded->header.height, c.encoded.height);
    for (std::size_t i = 0; i < decoded->rgb.size(); i += 3) {
      // JPEG is lossy, so each channel may be up to 3 steps away from pure blue.
      ASSERT_LE(decoded->rgb[i], 3) << i;
      ASSERT_LE(decoded->rgb[i + 1], 3) << i;
      ASSERT_GE(decoded->rgb[i + 2], 252) << i;
    }
  }
}

// Some structure for the encoder to chew on: gradients, edges and a little texture.
std::vector<std::uint8_t> busy_picture(std::uint32_t width, std::uint32_t height) {
  return picture(width, height, [](std::uint32_t x, std::uint32_t y) {
    return std::array<std::uint8_t, 3>{std::uint8_t(x * 3), std::uint8_t((x / 8 + y / 8) % 2 ? 220 : 30),
                                       std::uint8_t((x * y) % 251)};
  });
}

TEST(EncodeFrameJpeg, SameBytesAsLibjpegOnTheRgbPicture) {
  struct Case {
    std::uint32_t width, height;
  };
  // In place (read as blue-green-red-x) and scaled (3000 → 1920 wide): the same file as libjpeg makes from
  // the red-green-blue picture with the promised settings.
  for (const Case& c : {Case{97, 61}, Case{3000, 30}}) {
    const auto bytes = busy_picture(c.width, c.height);
    for (const std::uint8_t quality : {80, 60, 40, 1, 100}) {
      const auto frame = encode_ok(c.width, c.height, bytes, quality);
      // The reference encodes frame_to_rgb's output at the encoded size. Matching it checks that
      // encode_frame_jpeg scales with the same box means and uses the same encoder settings.
      const auto rgb = frame_to_rgb(c.width, c.height, bytes, {frame.width, frame.height});
      const auto reference = reference_jpeg(rgb, frame.width, frame.height, quality);
      ASSERT_TRUE(reference.has_value());
      EXPECT_EQ(frame.jpeg, JpegBytes(*reference)) << c.width << "x" << c.height << " at " << int(quality);
    }
  }
  // Quality 0 is kept at 1.
  const auto bytes = busy_picture(97, 61);
  // Quality 0 must give the same bytes as quality 1, which also keeps it away from the
  // 5000/quality branch in scaled_table.
  EXPECT_EQ(encode_ok(97, 61, bytes, 0).jpeg, encode_ok(97, 61, bytes, 1).jpeg);
}

// The example tables of ITU-T T.81 Annex K (K.1 luminance, K.2 chrominance), row by row.
constexpr std::uint16_t LUMA_TABLE[64] = {
    16, 11,  10,  16, 24, 40, 51, 61, 12,  12,  14,  19,  26, 58, 60, 55,  14,  13,  16,  24, 40, 57,
    69, 56,  14,  17, 22, 29, 51, 87, 80,  62,  18,  22,  37, 56, 68, 109, 103, 77,  24,  35, 55, 64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98,  112, 100, 103, 99};
constexpr std::uint16_t CHROMA_TABLE[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                            24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                            99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                            99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

std::array<std::uint16_t, 64> scaled_table(const std::uint16_t (&table)[64], int quality) {
  // The factor, in percent, is 5000/quality below 50 and 200 − 2·quality from 50 up. Each entry is
  // then scaled with rounding and clamped to 1…255. For example, quality 80 gives factor 40 and
  // (16·40 + 50)/100 = 6.
  const int factor = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  std::array<std::uint16_t, 64> out{};
  for (int i = 0; i < 64; ++i) out[i] = std::uint16_t(std::clamp((table[i] * factor + 50) / 100, 1, 255));
  return out;
}

// The markers of a JPEG file in order, up to the start of the scan (whose data has no length).
std::vector<std::uint8_t> markers_of(std::span<const std::uint8_t> jpeg, std::vector<std::string>& app0) {
  std::vector<std::uint8_t> markers;
  // The walk starts only after the start-of-image bytes FF D8.
  if (jpeg.size() < 4 || jpeg[0] != 0xff || jpeg[1] != 0xd8) return markers;
  markers.push_back(0xd8);
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xff) {
    const std::uint8_t marker = jpeg[at + 1];
    // A segment's big-endian length counts its own two bytes. So the payload starts at at + 4,
    // holds length − 2 bytes, and the next marker sits 2 + length further on.
    const std::size_t length = std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
    markers.push_back(marker);
    // Only the first five payload bytes of each APP0 are kept, which is enough for the identifier
    // with its trailing zero.
    if (marker == 0xe0)
      app0.emplace_back(jpeg.begin() + at + 4, jpeg.begin() + at + 4 + std::min<std::size_t>(length - 2, 5));
    // The walk stops at start of scan, because entropy-coded data follows with no length to skip
    // by.
    if (marker == 0xda) break;
    at += 2 + length;
  }
  return markers;
}

TEST(EncodeFrameJpeg, BaselineJfifWithFullResolutionChromaAndScaledStandardTables) {
  const auto bytes = busy_picture(40, 24);
  for (const std::uint8_t quality : CAPTURE_QUALITIES) {
    const auto frame = encode_ok(40, 24, bytes, quality);
    std::vector<std::string> app0;
    const auto markers = markers_of(frame.jpeg.bytes(), app0);
    // SOI, JFIF, the two quantisation tables, SOF0, Huffman tables, then the scan: nothing else.
    ASSERT_GE(markers.size(), 5u);
    EXPECT_EQ(markers[0], 0xd8);
    EXPECT_EQ(markers[1], 0xe0);
    EXPECT_EQ(markers.back(), 0xda);
    const std::set<std::uint8_t> kinds(markers.begin(), markers.end());
    // The set of kinds allows no other marker before the scan, such as a restart interval, comment
    // or further APPn segment.
    EXPECT_EQ(kinds, (std::set<std::uint8_t>{0xd8, 0xe0, 0xdb, 0xc0, 0xc4, 0xda})) << int(quality);
    // Exactly one APP0 is allowed, and its identifier must be JFIF followed by a zero byte.
    EXPECT_EQ(app0, (std::vector<std::string>{std::string("JFIF\0", 5)}));
    EXPECT_EQ(std::vector<std::uint8_t>(frame.jpeg.bytes().end() - 2, frame.jpeg.bytes().end()),
              (std::vector<std::uint8_t>{0xff, 0xd9}));

    const auto decoded = decode_jpeg(frame.jpeg.bytes(), 40, 24);
    ASSERT_TRUE(decoded.has_value());
    const auto& header = decoded->header;
    EXPECT_TRUE(header.jfif);
    EXPECT_FALSE(header.adobe);
    EXPECT_FALSE(header.progressive);
    EXPECT_FALSE(header.arithmetic);
    EXPECT_EQ(header.color_space, JCS_YCbCr);
    ASSERT_EQ(header.components, 3);
    for (int i = 0; i < 3; ++i) {
      // Sampling factors of 1×1 on all three components mean the chroma is not subsampled.
      EXPECT_EQ(header.sampling[i][0], 1) << i;
      EXPECT_EQ(header.sampling[i][1], 1) << i;
      // Luma uses table 0, and both chroma components share table 1.
      EXPECT_EQ(header.quant_table_of[i], i == 0 ? 0 : 1) << i;
    }
    ASSERT_TRUE(header.has_quant_table[0] && header.has_quant_table[1]);
    const auto luma = scaled_table(LUMA_TABLE, quality);
    const auto chroma = scaled_table(CHROMA_TABLE, quality);
    EXPECT_TRUE(std::equal(luma.begin(), luma.end(), header.quant_tables[0])) << int(quality);
    EXPECT_TRUE(std::equal(chroma.begin(), chroma.end(), header.quant_tables[1])) << int(quality);
  }
  // The factor's two sides and the clamping ends: a few spot values worked out by hand.
  EXPECT_EQ(scaled_table(LUMA_TABLE, 80)[0], 6);   // 16 · 40
  EXPECT_EQ(scaled_table(LUMA_TABLE, 40)[0], 20);  // 16 · 125
  // Factor 5000 gives (17·5000 + 50)/100 = 850, which is clamped to 255.
  EXPECT_EQ(scaled_table(CHROMA_TABLE, 1)[0], 255);
  // Factor 0 gives (16·0 + 50)/100 = 0, which is clamped up to 1.
  EXPECT_EQ(scaled_table(LUMA_TABLE, 100)[0], 1);
}

TEST(EncodeFrameJpeg, RefusesBadPictures) {
  struct Case {
    std::uint32_t width, height;
    std::size_t bytes;
    const char* message;
  };
  // The byte count width·height·4 decides the first check. 2^31·2^31·4 = 2^64 cannot be held,
  // which gives "frame too large". (2^31 − 1)·2^31·4 still fits in 64 bits, so that case reports
  // the missing bytes instead.
  const Case cases[] = {
      {10, 10, 399, "not a whole 10×10 frame (399 bytes)"},
      {10, 10, 0, "not a whole 10×10 frame (0 bytes)"},
      {0, 10, 40, "not a whole 0×10 frame (40 bytes)"},
      {10, 0, 40, "not a whole 10×0 frame (40 bytes)"},
      {1u << 31, 1u << 31, 0, "frame too large"},
      {0xffffffffu, 0xffffffffu, 0, "frame too large"},
      {(1u << 31) - 1, 1u << 31, 0, "not a whole 2147483647×2147483648 frame (0 bytes)"},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> bytes(c.bytes, 9);
    const auto got = encode_frame_jpeg(c.width, c.height, bytes, CAPTURE_MAX_SIDE, 80);
    ASSERT_TRUE(std::holds_alternative<PictureError>(got)) << c.message;
    EXPECT_EQ(std::get<PictureError>(got).message, c.message);
  }
}

TEST(EncodeFrameJpeg, PassesOnTheEncodersOwnFailure) {
  // 70000 columns are beyond libjpeg when nothing limits the width.
  const auto bytes = plain(70000, 1, 1, 2, 3);
  // A max_width of 100000 leaves the 70000 columns unscaled, so libjpeg's own error is reached.
  // Its text follows a fixed prefix.
  const auto got = encode_frame_jpeg(70000, 1, bytes, 100000, 80);
  ASSERT_TRUE(std::holds_alternative<PictureError>(got));
  EXPECT_EQ(std::get<PictureError>(got).message,
            "the JPEG encoder failed: Maximum supported image dimension is 65500 pixels");
}

// ---- capture message ----

struct FakeEncoder {
  std::map<std::uint8_t, int> by_quality;  // the JPEG's size, or a failure when negative
  std::vector<std::uint8_t> asked;
  std::vector<std::uint32_t> max_widths;

  // Stands in for encode_frame_jpeg. It logs each quality and max width asked for, then returns a
  // JPEG of the configured size filled with the quality byte, with width 300 and height equal to
  // the quality. The result therefore shows which attempt was used.
  std::variant<EncodedFrame, PictureError> operator()(std::uint32_t, std::uint32_t,
                                                      std::span<const std::uint8_t>, std::uint32_t max_width,
                                                      std::uint8_t quality) {
    asked.push_back(quality);
    max_widths.push_back(max_width);
    // at() throws on any quality the case does not list, so an unexpected attempt fails the test.
    const int size = by_quality.at(quality);
    if (size < 0) return PictureError{"boom"};
    return EncodedFrame{JpegBytes(std::vector<std::uint8_t>(static_cast<std::size_t>(size), quality)), 300,
                        quality};
  }
};

TEST(CaptureMessageForFrame, FallsBackInQualityUntilTheTextFits) {
  // With a limit of 8 characters a JPEG of 6 bytes fits and one of 7 does not.
  struct Case {
    const char* name;
    std::map<std::uint8_t, int> by_quality;
    std::vector<std::uint8_t> asked;
    std::variant<std::uint8_t, std::string> outcome;  // the quality used, or the error
  };
  // Qualities are tried as 80, 60, then 40. An encoder failure ends the fall-back at once instead
  // of trying the next quality, and its message is passed on.
  const Case cases[] = {
      {"fits at once", {{80, 6}}, {80}, std::uint8_t{80}},
      {"one byte over", {{80, 7}, {60, 6}}, {80, 60}, std::uint8_t{60}},
      {"only the last", {{80, 9}, {60, 7}, {40, 4}}, {80, 60, 40}, std::uint8_t{40}},
      {"never fits",
       {{80, 9}, {60, 8}, {40, 7}},
       {80, 60, 40},
       std::string("the capture is too large to send")},
      {"a failure ends it", {{80, 7}, {60, -1}}, {80, 60}, std::string("boom")},
  };
  const std::vector<std::uint8_t> pixels(16, 0);
  for (const Case& c : cases) {
    FakeEncoder fake{c.by_quality, {}, {}};
    // The last argument, 8, is the text limit: base64 of 6 bytes is 8 characters and of 7 bytes is
    // 12. std::ref makes the calls record into this fake and not into a copy.
    const auto got = capture_message_for_frame(2, 2, pixels, std::ref(fake), 8);
    EXPECT_EQ(fake.asked, c.asked) << c.name;
    // Every attempt must ask for a max width of 1920.
    EXPECT_EQ(fake.max_widths, std::vector<std::uint32_t>(c.asked.size(), 1920)) << c.name;
    if (auto* quality = std::get_if<std::uint8_t>(&c.outcome)) {
      ASSERT_TRUE(std::holds_alternative<ClientMessage>(got)) << c.name;
      const auto& capture = std::get<ClientMessage::Capture>(std::get<ClientMessage>(got).kind);
      const auto size = static_cast<std::size_t>(c.by_quality.at(*quality));
      EXPECT_EQ(capture.media_type, "image/jpeg");
      EXPECT_EQ(capture.data, base64_encode(std::vector<std::uint8_t>(size, *quality))) << c.name;
      EXPECT_EQ(capture.width, 300u);
      EXPECT_EQ(capture.height, *quality);
    } else {
      ASSERT_TRUE(std::holds_alternative<PictureError>(got)) << c.name;
      EXPECT_EQ(std::get<PictureError>(got).message, std::get<std::string>(c.outcome));
    }
  }
}

TEST(CaptureMessageForFrame, CarriesTheFirstQualityJpegOfTheScaledPicture) {
  const auto bytes = busy_picture(2400, 30);
  // With the default encoder and limit, the first quality, 80, is used. A width of 2400 scales to
  // 1920 and the height follows: 30 · 0.8 = 24 rows.
  const auto got = capture_message_for_frame(2400, 30, bytes);
  ASSERT_TRUE(std::holds_alternative<ClientMessage>(got));
  const auto& capture = std::get<ClientMessage::Capture>(std::get<ClientMessage>(got).kind);
  EXPECT_EQ(capture.media_type, "image/jpeg");
  EXPECT_EQ(capture.width, 1920u);
  EXPECT_EQ(capture.height, 24u);
  EXPECT_EQ(capture.data, base64_encode(encode_ok(2400, 30, bytes, 80).jpeg.bytes()));

  // A short buffer brings back the whole-frame error text unchanged.
  const auto refused = capture_message_for_frame(10, 10, std::vector<std::uint8_t>(10, 0));
  ASSERT_TRUE(std::holds_alternative<PictureError>(refused));
  EXPECT_EQ(std::get<PictureError>(refused).message, "not a whole 10×10 frame (10 bytes)");
}

}  // namespace
}  // namespace tarnix
