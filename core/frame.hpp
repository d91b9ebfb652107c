#pragma once
#include <cstdint>
#include <vector>

namespace tarnix {

// One picture of the call's window: 4 bytes a pixel in the order blue, green, red, alpha, width·4 bytes a
// row, rows one after another without gaps. The alpha byte is never read.
struct Frame {
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

}  // namespace tarnix
