/*
 * Encodes bytes as padded base64 in standard order. The string is sized by base64_encoded_size and
 * filled with '=' up front, so padding needs no separate writes.
 */
#include "core/base64.hpp"

namespace tarnix {

namespace {
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string text(base64_encoded_size(bytes.size()), '=');
  const std::uint8_t* in = bytes.data();
  char* out = text.data();
  std::size_t left = bytes.size();
  // Whole groups first: capture messages run to megabytes, so the loop stays branch-free.
  for (; left >= 3; left -= 3, in += 3, out += 4) {
    const std::uint32_t group = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
    out[0] = ALPHABET[group >> 18];
    out[1] = ALPHABET[(group >> 12) & 63];
    out[2] = ALPHABET[(group >> 6) & 63];
    out[3] = ALPHABET[group & 63];
  }
  // One leftover byte writes two characters and two bytes write three; the remaining one or two
  // '=' come from the pre-fill.
  if (left > 0) {
    const std::uint32_t group = std::uint32_t{in[0]} << 16 | (left == 2 ? std::uint32_t{in[1]} << 8 : 0);
    out[0] = ALPHABET[group >> 18];
    out[1] = ALPHABET[(group >> 12) & 63];
    if (left == 2) out[2] = ALPHABET[(group >> 6) & 63];
  }
  return text;
}

}  // namespace tarnix
