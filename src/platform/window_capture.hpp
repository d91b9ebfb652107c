#pragma once
// What the call window's pictures need of the system: one window watched by one worker thread, polled for
// its newest picture, which is taken only when one is due.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.hpp"
#include "core/frame.hpp"
#include "platform/call_sources.hpp"

namespace tarnix {

// The outcome of one look for new pictures: whether one is held now, and a failure met on the way (both
// may come together: a picture taken before the failure stays held).
struct FramePoll {
  bool frame = false;
  std::optional<Error> failure;
};

// A picture as the system hands it: rows of 4-byte pixels (blue, green, red, then alpha or an undefined
// byte) that start `pitch` bytes apart, of which `length` bytes can be read. `owner` keeps the bytes.
struct MappedPicture {
  std::shared_ptr<const void> owner;
  const std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
  std::uint64_t pitch = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool alpha_undefined = false;
};

// One watched window. Used on one thread only.
class WindowCapture {
 public:
  virtual ~WindowCapture() = default;
  virtual bool exists() = 0;
  virtual bool minimized() = 0;
  // On the screen: a window that is mapped but cannot be seen (another desktop, unmapped) is not.
  virtual bool visible() = 0;
  // Takes the newest picture the system has for the window, dropping older ones.
  virtual FramePoll poll_newest() = 0;
  // Lets go of the held picture without reading it.
  virtual void release_held() = 0;
  // Reads the held picture (and lets go of it).
  virtual Result<MappedPicture> take() = 0;
};

class WindowCaptureSource {
 public:
  virtual ~WindowCaptureSource() = default;
  // Sets up the capture of one window; the error says what failed.
  virtual Result<std::unique_ptr<WindowCapture>> open(WindowHandle window) = 0;
};

}  // namespace tarnix
