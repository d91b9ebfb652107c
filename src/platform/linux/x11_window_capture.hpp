#pragma once
#include "platform/window_capture.hpp"

namespace tarnix {

// Pictures of one X window, on a connection of the worker's own (XCB answers errors per request, so a
// window that goes away mid-request is an error value, never the end of the program), every answer waited
// for within a time limit (X11Connection).
//
// With the Composite extension (0.2 or newer) the window is redirected (automatically, so the server
// still shows it) and its off-screen pixmap is read: a covered window reads right. Without it the window
// itself is read, which gives the right picture only where the window is not covered. Only 32-bit
// pixels with the blue byte first are read; other layouts are refused.
class X11WindowCaptureSource final : public WindowCaptureSource {
 public:
  Result<std::unique_ptr<WindowCapture>> open(WindowHandle window) override;
};

// How an image's rows are laid out, from the server's pixmap formats: the row pitch of `width` pixels of
// `bits_per_pixel` bits padded to `scanline_pad` bits, in bytes; none when it overflows or the pad is not
// a multiple of 8.
std::optional<std::uint64_t> image_row_pitch(std::uint32_t width, std::uint32_t bits_per_pixel,
                                             std::uint32_t scanline_pad);

}  // namespace tarnix
