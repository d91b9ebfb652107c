/*
 * Checks base64_encode against the RFC 4648 vectors and every character of the standard alphabet,
 * and base64_encoded_size against the padded length of four characters per three bytes.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace tarnix {
namespace {

std::string encode_text(std::string_view text) {
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  return base64_encode(bytes);
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_text(c.in), c.out) << c.in;
}

TEST(Base64, UsesTheStandardAlphabetForEverySixBitValue) {
  // 0x00 0x10 0x83 0x10 0x51 0x87 ... spells the alphabet in order: 64 values in 48 bytes.
  std::vector<std::uint8_t> bytes;
  for (int v = 0; v < 64; v += 4) {
    // Packs the four 6-bit values v…v+3 into 24 bits, which split into three bytes; sixteen groups
    // cover 0…63.
    const std::uint32_t group = std::uint32_t(v) << 18 | std::uint32_t(v + 1) << 12 | (v + 2) << 6 | (v + 3);
    bytes.push_back(static_cast<std::uint8_t>(group >> 16));
    bytes.push_back(static_cast<std::uint8_t>(group >> 8));
    bytes.push_back(static_cast<std::uint8_t>(group));
  }
  EXPECT_EQ(base64_encode(bytes), "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  // 0xfb 0xff carries the values 62, 63 and 60, then one '=' for the missing byte.
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xfb, 0xff}), "+/8=");
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{0xff}), "/w==");
}

TEST(Base64, LengthIsFourCharactersForEveryThreeBytesOrPart) {
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 299u, 300u, 301u}) {
    // Rounds up by whole groups: 4 bytes take two groups, so 8 characters.
    EXPECT_EQ(base64_encode(std::vector<std::uint8_t>(n, 0xa5)).size(), (n + 2) / 3 * 4) << n;
    EXPECT_EQ(base64_encoded_size(n), (n + 2) / 3 * 4) << n;
  }
  // 4,425,000 bytes are exactly 1,475,000 groups; one more byte adds a whole padded group of four.
  EXPECT_EQ(base64_encoded_size(4'425'000), 5'900'000u);
  EXPECT_EQ(base64_encoded_size(4'425'001), 5'900'004u);
}

}  // namespace
}  // namespace tarnix
