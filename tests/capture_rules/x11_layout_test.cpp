/*
 * Checks image_row_pitch: width × bits per pixel, rounded up to a multiple of the scanline pad in
 * bits, then counted in bytes. A pad of 0 or 12 gives no value.
 */
#include <gtest/gtest.h>

#include "platform/linux/x11_window_capture.hpp"

namespace tarnix {
namespace {

TEST(ImageRowPitch, PaddedToTheScanlineUnit) {
  EXPECT_EQ(image_row_pitch(1920, 32, 32), 7680u);
  // 3 × 24 = 72 bits, rounded up to 96 bits, which is 12 bytes.
  EXPECT_EQ(image_row_pitch(3, 24, 32), 12u);
  EXPECT_EQ(image_row_pitch(3, 8, 32), 4u);
  EXPECT_EQ(image_row_pitch(0xFFFFFFFF, 32, 32), 0xFFFFFFFFull * 4);
  EXPECT_FALSE(image_row_pitch(10, 32, 0));
  EXPECT_FALSE(image_row_pitch(10, 32, 12));
  // The largest sizes stay exact in 64 bits.
  EXPECT_EQ(image_row_pitch(0xFFFFFFFF, 0xFFFFFFFF, 8), 0xFFFFFFFFull * 0xFFFFFFFFull / 8 + 1);
}

}  // namespace
}  // namespace tarnix
