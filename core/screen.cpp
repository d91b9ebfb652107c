#include "core/screen.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "core/base64.hpp"
#include "core/jpeg.hpp"

namespace tarnix {

namespace {

// A picture this large cannot be addressed as bytes (4 a pixel) without running past 64 bits.
constexpr std::uint64_t MAX_AREA = std::uint64_t{1} << 62;
constexpr std::uint32_t MAX_SAMPLES = 8;  // a cell is sampled at up to 8 × 8 points

std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) {
  return now > since ? now - since : 0;
}

// The cell (or box) [first, last) of `index` when `length` is cut into `parts`, never empty.
struct Span {
  std::uint64_t first;
  std::uint64_t last;
};
Span share(std::uint64_t index, std::uint64_t parts, std::uint64_t length) {
  const std::uint64_t first = std::min(index * length / parts, length - 1);
  const std::uint64_t last = std::max(std::min((index + 1) * length / parts, length), first + 1);
  return {first, last};
}

bool whole(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels) {
  const std::uint64_t area = std::uint64_t{width} * height;
  return width != 0 && height != 0 && area < MAX_AREA && pixels.size() / 4 >= area;
}

// Rows of a picture that is encoded at its own size: read in place, the fourth byte skipped by libjpeg.
struct DirectRows {
  const std::uint8_t* pixels;
  std::size_t stride;
};

const std::uint8_t* direct_row(void* context, std::uint32_t y) noexcept {
  const auto* rows = static_cast<const DirectRows*>(context);
  return rows->pixels + y * rows->stride;
}

// Divides by a box's pixel count, rounding to nearest, without a hardware division for the usual small
// boxes: with r = ⌈2^32 / n⌉, ⌊x·r / 2^32⌋ = ⌊x / n⌋ for every x below 256·n as long as n < 4096.
class BoxDivider {
 public:
  explicit BoxDivider(std::uint64_t count)
      : count_(count), reciprocal_(count < SMALL ? ((std::uint64_t{1} << 32) + count - 1) / count : 0) {}
  std::uint8_t mean(std::uint64_t sum) const {
    const std::uint64_t rounded = sum + count_ / 2;
    return static_cast<std::uint8_t>(reciprocal_ != 0 ? (rounded * reciprocal_) >> 32 : rounded / count_);
  }

 private:
  static constexpr std::uint64_t SMALL = 4096;
  std::uint64_t count_;
  std::uint64_t reciprocal_;
};

// Makes the rows of the smaller picture one at a time, so a scaled copy of the whole picture never exists.
class BoxScaler {
 public:
  BoxScaler(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels, FrameSize target)
      : width_(width),
        height_(height),
        target_(target),
        pixels_(pixels.data()),
        row_(std::size_t{target.width} * 3) {
    halves_ = std::uint64_t{target.width} * 2 == width && std::uint64_t{target.height} * 2 == height;
    if (halves_) return;
    columns_.reserve(target.width);
    for (std::uint32_t x = 0; x < target.width; ++x) columns_.push_back(share(x, target.width, width));
    // A box is at most ⌈height / target height⌉ rows high. Sums of up to 16,843,009 rows of bytes fit in 32
    // bits, which halves the memory traffic of the common case.
    if (std::uint64_t{height} / std::max(target.height, 1u) + 1 <= MAX_NARROW_ROWS) {
      narrow_sums_.resize(std::size_t{width} * 4);
    } else {
      wide_sums_.resize(std::size_t{width} * 4);
    }
  }

  const std::uint8_t* row(std::uint32_t target_y) noexcept {
    if (halves_) return make_half_row(target_y);
    const Span rows = share(target_y, target_.height, height_);
    if (narrow_sums_.empty()) return make_row(rows, wide_sums_.data());
    return make_row(rows, narrow_sums_.data());
  }

  static const std::uint8_t* next_row(void* context, std::uint32_t y) noexcept {
    return static_cast<BoxScaler*>(context)->row(y);
  }

 private:
  static constexpr std::uint64_t MAX_NARROW_ROWS = 0xffffffffu / 255;

  // The usual case of a 3840 × 2160 screen: every box is 2 × 2 pixels.
  const std::uint8_t* make_half_row(std::uint32_t target_y) noexcept {
    const std::size_t stride = std::size_t{width_} * 4;
    const std::uint8_t* top = pixels_ + std::size_t{target_y} * 2 * stride;
    const std::uint8_t* bottom = top + stride;
    std::uint8_t* out = row_.data();
    for (std::uint32_t x = 0; x < target_.width; ++x, top += 8, bottom += 8, out += 3) {
      out[0] = static_cast<std::uint8_t>((top[2] + top[6] + bottom[2] + bottom[6] + 2) >> 2);
      out[1] = static_cast<std::uint8_t>((top[1] + top[5] + bottom[1] + bottom[5] + 2) >> 2);
      out[2] = static_cast<std::uint8_t>((top[0] + top[4] + bottom[0] + bottom[4] + 2) >> 2);
    }
    return row_.data();
  }

  template <class Sum>
  const std::uint8_t* make_row(Span rows, Sum* sums) noexcept {
    // First the box's rows are added up column by column, a straight loop over bytes (alpha included, never
    // used).
    const std::size_t stride = std::size_t{width_} * 4;
    const std::uint8_t* first = pixels_ + rows.first * stride;
    for (std::size_t i = 0; i < stride; ++i) sums[i] = first[i];
    for (std::uint64_t y = rows.first + 1; y < rows.last; ++y) {
      const std::uint8_t* p = pixels_ + y * stride;
      for (std::size_t i = 0; i < stride; ++i) sums[i] += p[i];
    }
    // Then each box sums its columns. The boxes of one row share their pixel count but for a few widths.
    const std::uint64_t box_rows = rows.last - rows.first;
    std::uint64_t divider_columns = 0;
    BoxDivider divider(1);
    std::uint8_t* out = row_.data();
    for (const Span& columns : columns_) {
      const std::uint64_t box_columns = columns.last - columns.first;
      const Sum* column = sums + columns.first * 4;
      std::uint64_t blue = column[0], green = column[1], red = column[2];
      for (std::uint64_t x = 1; x < box_columns; ++x) {
        blue += column[x * 4];
        green += column[x * 4 + 1];
        red += column[x * 4 + 2];
      }
      if (box_columns != divider_columns) {
        divider = BoxDivider(box_rows * box_columns);
        divider_columns = box_columns;
      }
      *out++ = divider.mean(red);
      *out++ = divider.mean(green);
      *out++ = divider.mean(blue);
    }
    return row_.data();
  }

  std::uint32_t width_;
  std::uint32_t height_;
  FrameSize target_;
  const std::uint8_t* pixels_;
  bool halves_ = false;
  std::vector<Span> columns_;
  std::vector<std::uint32_t> narrow_sums_;
  std::vector<std::uint64_t> wide_sums_;
  std::vector<std::uint8_t> row_;
};

}  // namespace

std::optional<FrameFingerprint> frame_fingerprint(std::uint32_t width, std::uint32_t height,
                                                  std::span<const std::uint8_t> pixels) {
  if (!whole(width, height, pixels)) return std::nullopt;

  // The sample columns are the same in every cell row: byte offsets inside a row, worked out once.
  std::array<std::size_t, FINGERPRINT_COLUMNS * MAX_SAMPLES> column_offsets{};
  std::array<std::uint32_t, FINGERPRINT_COLUMNS> column_samples{};
  for (std::uint32_t c = 0; c < FINGERPRINT_COLUMNS; ++c) {
    const Span cell = share(c, FINGERPRINT_COLUMNS, width);
    const std::uint64_t extent = cell.last - cell.first;
    const std::uint64_t n = std::min<std::uint64_t>(extent, MAX_SAMPLES);
    column_samples[c] = static_cast<std::uint32_t>(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      column_offsets[c * MAX_SAMPLES + i] = (cell.first + (2 * i + 1) * extent / (2 * n)) * 4;
    }
  }

  FrameFingerprint fingerprint{};
  const std::size_t stride = std::size_t{width} * 4;
  for (std::uint32_t r = 0; r < FINGERPRINT_ROWS; ++r) {
    const Span cell = share(r, FINGERPRINT_ROWS, height);
    const std::uint64_t extent = cell.last - cell.first;
    const std::uint64_t n = std::min<std::uint64_t>(extent, MAX_SAMPLES);
    // Row by row through memory: a sample row serves all 64 cells of the cell row at once.
    std::array<std::uint32_t, FINGERPRINT_COLUMNS> sums{};
    for (std::uint64_t j = 0; j < n; ++j) {
      const std::uint64_t y = cell.first + (2 * j + 1) * extent / (2 * n);
      const std::uint8_t* row = pixels.data() + y * stride;
      for (std::uint32_t c = 0; c < FINGERPRINT_COLUMNS; ++c) {
        std::uint32_t sum = 0;
        for (std::uint32_t i = 0; i < column_samples[c]; ++i) {
          const std::uint8_t* p = row + column_offsets[c * MAX_SAMPLES + i];
          sum += (29u * p[0] + 150u * p[1] + 77u * p[2]) >> 8;
        }
        sums[c] += sum;
      }
    }
    for (std::uint32_t c = 0; c < FINGERPRINT_COLUMNS; ++c) {
      fingerprint[r * FINGERPRINT_COLUMNS + c] =
          static_cast<std::uint8_t>(sums[c] / (column_samples[c] * static_cast<std::uint32_t>(n)));
    }
  }
  return fingerprint;
}

float fingerprint_difference(const FrameFingerprint& picture, const FrameFingerprint& reference) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < FINGERPRINT_CELLS; ++i) {
    sum += static_cast<std::uint32_t>(std::abs(int{reference[i]} - int{picture[i]}));
  }
  return static_cast<float>(sum) / (static_cast<float>(FINGERPRINT_CELLS) * 255.0f);
}

bool should_send_frame(FrameSendState& state, FrameFingerprint fingerprint, std::uint64_t now_ms) {
  if (!state.previous || fingerprint_difference(fingerprint, *state.previous) >= FRAME_SAME_DIFF) {
    // A new reference: stillness is measured from the last change, and a slow drift against it.
    state.previous = fingerprint;
    state.changed_at = now_ms;
    return false;
  }
  const bool still = elapsed(now_ms, state.changed_at) >= FRAME_STILL_MS;
  if (!still) return false;
  if (state.sent && (elapsed(now_ms, state.sent_at) < FRAME_RESEND_MS ||
                     fingerprint_difference(fingerprint, *state.sent) <= FRAME_RESEND_DIFF)) {
    return false;
  }
  state.sent = fingerprint;
  state.sent_at = now_ms;
  return true;
}

std::variant<FrameSize, PictureError> encoded_frame_size(std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t max_width) {
  if (width == 0 || height == 0) return FrameSize{};
  const std::uint64_t target_width = std::min(width, std::max(max_width, 1u));
  // Rounded to nearest; 64 bits hold height × width for any two 32-bit sides.
  const std::uint64_t target_height =
      std::max<std::uint64_t>((std::uint64_t{height} * target_width + width / 2) / width, 1);
  if (target_height > CAPTURE_MAX_HEIGHT) {
    return PictureError{fmt::format("a {}×{} window is too tall to send", width, height)};
  }
  return FrameSize{static_cast<std::uint32_t>(target_width), static_cast<std::uint32_t>(target_height)};
}

std::vector<std::uint8_t> frame_to_rgb(std::uint32_t width, std::uint32_t height,
                                       std::span<const std::uint8_t> pixels, FrameSize target) {
  std::vector<std::uint8_t> rgb(std::size_t{target.width} * target.height * 3);
  if (target.width == width && target.height == height) {
    for (std::size_t i = 0, count = std::size_t{width} * height; i < count; ++i) {
      rgb[i * 3] = pixels[i * 4 + 2];
      rgb[i * 3 + 1] = pixels[i * 4 + 1];
      rgb[i * 3 + 2] = pixels[i * 4];
    }
    return rgb;
  }
  BoxScaler scaler(width, height, pixels, target);
  const std::size_t row_size = std::size_t{target.width} * 3;
  for (std::uint32_t y = 0; y < target.height; ++y) {
    const std::uint8_t* row = scaler.row(y);
    std::copy(row, row + row_size, rgb.begin() + y * row_size);
  }
  return rgb;
}

std::variant<EncodedFrame, PictureError> encode_frame_jpeg(std::uint32_t width, std::uint32_t height,
                                                           std::span<const std::uint8_t> pixels,
                                                           std::uint32_t max_width, std::uint8_t quality) {
  if (std::uint64_t{width} * height >= MAX_AREA) return PictureError{"frame too large"};
  if (!whole(width, height, pixels)) {
    return PictureError{fmt::format("not a whole {}×{} frame ({} bytes)", width, height, pixels.size())};
  }
  auto size = encoded_frame_size(width, height, max_width);
  if (auto* error = std::get_if<PictureError>(&size)) return std::move(*error);
  const FrameSize target = std::get<FrameSize>(size);

  const int q = std::clamp<int>(quality, 1, 100);
  std::variant<JpegBytes, std::string> written;
  if (target.width == width && target.height == height) {
    // The common case: libjpeg reads the blue-green-red-x rows in place, no converted copy.
    DirectRows rows{pixels.data(), std::size_t{width} * 4};
    written = write_jpeg({width, height, JpegPixels::Bgrx, direct_row, &rows}, q);
  } else {
    BoxScaler scaler(width, height, pixels, target);
    written = write_jpeg({target.width, target.height, JpegPixels::Rgb, BoxScaler::next_row, &scaler}, q);
  }
  if (auto* message = std::get_if<std::string>(&written)) {
    return PictureError{"the JPEG encoder failed: " + *message};
  }
  return EncodedFrame{std::move(std::get<JpegBytes>(written)), target.width, target.height};
}

std::variant<ClientMessage, PictureError> capture_message_for_frame(std::uint32_t width, std::uint32_t height,
                                                                    std::span<const std::uint8_t> pixels,
                                                                    const FrameEncoder& encode,
                                                                    std::size_t max_base64) {
  for (const std::uint8_t quality : CAPTURE_QUALITIES) {
    // Each attempt starts from the picture again; its JPEG is gone before the next one is made.
    auto encoded = encode(width, height, pixels, CAPTURE_MAX_SIDE, quality);
    if (auto* error = std::get_if<PictureError>(&encoded)) return std::move(*error);
    const EncodedFrame& frame = std::get<EncodedFrame>(encoded);
    if (base64_encoded_size(frame.jpeg.size()) > max_base64) continue;
    return ClientMessage{
        ClientMessage::Capture{"image/jpeg", base64_encode(frame.jpeg.bytes()), frame.width, frame.height}};
  }
  return PictureError{"the capture is too large to send"};
}

std::variant<ClientMessage, PictureError> capture_message_for_frame(std::uint32_t width, std::uint32_t height,
                                                                    std::span<const std::uint8_t> pixels) {
  return capture_message_for_frame(width, height, pixels, encode_frame_jpeg, CAPTURE_MAX_BASE64);
}

}  // namespace tarnix
