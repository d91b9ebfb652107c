#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tarnix {

// Length of the base64 text of `byte_count` bytes: 4 characters for every 3 bytes or part of them.
constexpr std::size_t base64_encoded_size(std::size_t byte_count) {
  return (byte_count + 2) / 3 * 4;
}

// Standard alphabet, "=" padding, no line breaks (RFC 4648, section 4).
std::string base64_encode(std::span<const std::uint8_t> bytes);

}  // namespace tarnix
