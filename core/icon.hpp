#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnix {

// The icon is drawn, not loaded: a SIZE×SIZE picture of the product mark.
inline constexpr std::size_t SIZE = 32;

// RGBA, 8 bits a channel, straight alpha, rows top to bottom.
using IconPicture = std::array<std::uint8_t, SIZE * SIZE * 4>;

// Icon states: 0 grey square with a light mark; 1 dark square with a white mark; 2 and 3 as 1 with an
// amber or a red badge at the lower right. A state above 3 is drawn as 3.
IconPicture draw_status_icon(std::uint8_t state);

// A picture as a PNG file (RGBA, 8-bit, fast compression, adaptive row filtering); empty only when the
// encoder fails.
std::vector<std::uint8_t> icon_png(const IconPicture& picture);

// The picture of `state` as a PNG file: `icon_png` of `draw_status_icon`. Empty only when the encoder
// fails, which writing into memory does not do short of running out of it.
std::vector<std::uint8_t> status_icon_png(std::uint8_t state);

}  // namespace tarnix
