#pragma once
// Pictures of the call's window: the window is chosen among the windows of the call's process tree, and a
// worker hands a picture of it to a callback at most about once a second, only while it is shown and not
// minimised. The worker ends by itself when the window closes or after too many failures in a row.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "capture/call_audio.hpp"
#include "capture/capture_handle.hpp"
#include "core/detected_call.hpp"
#include "core/frame.hpp"
#include "platform/call_sources.hpp"
#include "platform/window_capture.hpp"

namespace tarnix {

#ifdef _WIN32
inline constexpr std::string_view LOG_FRAMES = "tarnix_desktop::platform::windows::frames";
#else
inline constexpr std::string_view LOG_FRAMES = "tarnix_desktop::platform::linux::frames";
#endif

inline constexpr std::chrono::milliseconds FRAME_POLL_STEP{50};
inline constexpr std::size_t FRAME_DRAIN_MAX = 16;
// The failure after this many in a row ends the worker.
inline constexpr std::uint32_t FRAME_MAX_FAILURES = 19;
inline constexpr std::chrono::milliseconds FRAME_MIN_UPDATE_INTERVAL{250};
// At most one picture a second leaves the worker.
inline constexpr std::chrono::seconds FRAME_PICTURE_PERIOD{1};

using FrameSink = std::function<void(Frame)>;

// "Frame(640x480)".
std::string fmt_frame_debug(const Frame& frame);

// "Zoom has no window on the screen".
Error no_call_window_error(std::string_view app_id);

// Packs `height` rows of `width` 4-byte pixels that lie `pitch` bytes apart in `bytes` (of which `length`
// are readable) into rows without gaps; none when the rows do not fit in what can be read, or the sizes
// overflow.
std::optional<std::vector<std::uint8_t>> pack_mapped_rows(const std::uint8_t* bytes, std::size_t length,
                                                          std::uint64_t pitch, std::uint32_t width,
                                                          std::uint32_t height);

// The call's window among `windows` (in stacking order, top first): the windows of the process tree; those
// with exactly the call's title when there are any; then a shown window before a minimised one, the
// larger before the smaller, and on a tie the one further down the list.
std::optional<WindowInfo> choose_frames_window(const std::vector<WindowInfo>& windows,
                                               const std::unordered_set<std::uint32_t>& tree,
                                               const std::optional<std::string>& title);

// The picture's rows packed into a `Frame`; "the window's picture came in an unexpected layout" when they
// cannot be.
Result<Frame> frame_from_picture(const MappedPicture& picture);

struct FramesEnv {
  const Clock* clock = nullptr;
  Sleeper sleep;
};

// The worker's body: sets up the capture of `window`, reports the start once, then runs its rounds until
// stopped, the window closes or too many failures came in a row. The callback is dropped on every way out.
// Gives back the line it logged when it ended by itself ("The call's window closed", "Stopped seeing ...");
// none when it was stopped or did not start.
std::optional<std::string> run_call_frames(StartReporter report, FrameSink on_frame, std::string display_name,
                                           WindowCaptureSource& source, WindowHandle window,
                                           const std::atomic<bool>& stop, FramesEnv env);

// Chooses the call's window and starts the worker "tarnix-call-frames" on it. The handle tells when the
// worker ends by itself (`when_ended`).
Result<std::unique_ptr<CaptureHandle>> start_call_frames(ProcessSource& processes, WindowSource& windows,
                                                         std::shared_ptr<WindowCaptureSource> source,
                                                         const DetectedCall& call, FrameSink on_frame);

}  // namespace tarnix
