#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/client_message.hpp"
#include "core/jpeg.hpp"

// The picture chain: which pictures of the call's window are worth sending, and the "capture" message that
// carries one. Pure computation: the caller brings the clock and the pixels.
//
// Pixels come as 4 bytes a pixel (blue, green, red, alpha), width·4 bytes a row, rows without gaps, borrowed
// for the call. The alpha byte is never read.

namespace tarnix {

inline constexpr std::uint32_t FINGERPRINT_COLUMNS = 64;
inline constexpr std::uint32_t FINGERPRINT_ROWS = 36;
inline constexpr std::size_t FINGERPRINT_CELLS = FINGERPRINT_COLUMNS * FINGERPRINT_ROWS;  // 2304
inline constexpr float FRAME_SAME_DIFF = 0.01f;          // below this a picture counts as unchanged
inline constexpr std::uint64_t FRAME_STILL_MS = 1500;    // unchanged this long before it is sent
inline constexpr float FRAME_RESEND_DIFF = 0.04f;        // a further picture must differ more than this
inline constexpr std::uint64_t FRAME_RESEND_MS = 8500;   // least time between two pictures sent
inline constexpr std::uint32_t CAPTURE_MAX_SIDE = 1920;  // largest encoded width
inline constexpr std::array<std::uint8_t, 3> CAPTURE_QUALITIES = {80, 60, 40};  // tried in this order
inline constexpr std::size_t CAPTURE_MAX_BASE64 = 5'900'000;  // largest base64 text of one capture
// JPEG's header could say 65535 rows, but libjpeg refuses anything above 65500: such a picture is just as
// much too tall to send.
inline constexpr std::uint32_t CAPTURE_MAX_HEIGHT = 65500;

// Mean luma of each cell of a 64 × 36 grid over the picture, row by row: entry 64·row + column.
using FrameFingerprint = std::array<std::uint8_t, FINGERPRINT_CELLS>;

// None when the picture is not whole: no width, no height, or fewer bytes than width·height·4.
std::optional<FrameFingerprint> frame_fingerprint(std::uint32_t width, std::uint32_t height,
                                                  std::span<const std::uint8_t> pixels);

// How far `picture` is from `reference`: the summed absolute difference over the summed range, 0 to 1.
float fingerprint_difference(const FrameFingerprint& picture, const FrameFingerprint& reference);

// The memory of should_send_frame, one per screen thread. Times are the caller's milliseconds.
struct FrameSendState {
  std::optional<FrameFingerprint> sent;  // the last picture sent
  std::uint64_t sent_at = 0;
  std::optional<FrameFingerprint> previous;  // the picture as it was when it last changed
  std::uint64_t changed_at = 0;
};

// Whether this picture is to be sent now: it has stood still long enough, and it is the first one or it
// differs clearly from the last one sent and enough time has passed. A clock going backwards counts as no
// time passed.
bool should_send_frame(FrameSendState& state, FrameFingerprint fingerprint, std::uint64_t now_ms);

// A failure of the picture chain, as a whole sentence.
struct PictureError {
  std::string message;
  bool operator==(const PictureError&) const = default;
};

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// The size a picture is encoded at: at most `max_width` wide (at least 1), the height in proportion, rounded
// to nearest and at least 1. A target taller than CAPTURE_MAX_HEIGHT is refused.
std::variant<FrameSize, PictureError> encoded_frame_size(std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t max_width);

// The picture as red-green-blue bytes at `target` (from encoded_frame_size): each target pixel is the mean
// of its box of source pixels, rounded to nearest. The caller checks that the picture is whole.
std::vector<std::uint8_t> frame_to_rgb(std::uint32_t width, std::uint32_t height,
                                       std::span<const std::uint8_t> pixels, FrameSize target);

struct EncodedFrame {
  JpegBytes jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Baseline JFIF of the picture scaled to at most `max_width`, at `quality` (kept within 1 to 100), luma and
// chroma at full resolution, no metadata.
std::variant<EncodedFrame, PictureError> encode_frame_jpeg(std::uint32_t width, std::uint32_t height,
                                                           std::span<const std::uint8_t> pixels,
                                                           std::uint32_t max_width, std::uint8_t quality);

using FrameEncoder = std::function<std::variant<EncodedFrame, PictureError>(
    std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> pixels, std::uint32_t max_width,
    std::uint8_t quality)>;

// The "capture" message for a picture: JPEG at the first of CAPTURE_QUALITIES whose base64 text fits in
// CAPTURE_MAX_BASE64 characters. An encoder failure ends the attempt at once.
std::variant<ClientMessage, PictureError> capture_message_for_frame(std::uint32_t width, std::uint32_t height,
                                                                    std::span<const std::uint8_t> pixels);

// The same with the encoder and the size limit given, so the fallback can be tried on small pictures.
std::variant<ClientMessage, PictureError> capture_message_for_frame(std::uint32_t width, std::uint32_t height,
                                                                    std::span<const std::uint8_t> pixels,
                                                                    const FrameEncoder& encode,
                                                                    std::size_t max_base64);

}  // namespace tarnix
