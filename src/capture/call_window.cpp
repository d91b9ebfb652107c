/*
 * Captures pictures of the call's window on a worker thread. start_call_frames picks the window
 * with choose_frames_window from the call's process tree and title, and run_call_frames then opens
 * a WindowCapture and polls it. A new frame only marks a picture as held. Once per
 * FRAME_PICTURE_PERIOD the held picture is taken, repacked into tight rows by frame_from_picture
 * and pack_mapped_rows, and passed to the callback; otherwise the last picture is sent again.
 * Errors are counted until a good picture resets them, and too many end the worker.
 */
#include "capture/call_window.hpp"

#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "capture/call_detection.hpp"

namespace tarnix {

std::string fmt_frame_debug(const Frame& frame) {
  return fmt::format("Frame({}x{})", frame.width, frame.height);
}

Error no_call_window_error(std::string_view app_id) {
  return Error(fmt::format("{} has no window on the screen", call_app_display_name(app_id)));
}

std::optional<std::vector<std::uint8_t>> pack_mapped_rows(const std::uint8_t* bytes, std::size_t length,
                                                          std::uint64_t pitch, std::uint32_t width,
                                                          std::uint32_t height) {
  // Null bytes or a zero size give none, which frame_from_picture reports as an unexpected layout.
  if (!bytes || width == 0 || height == 0) return std::nullopt;
  // Every size in 64 bits, every product checked: the sizes come from another program's window.
  const std::uint64_t row = std::uint64_t{width} * 4;  // < 2^34
  // Each row holds width 4-byte pixels, so a shorter pitch would make rows overlap.
  if (pitch < row) return std::nullopt;
  const std::uint64_t rows_before_last = height - 1;
  // Rejects a pitch × (height − 1) + row that would overflow 64 bits, before computing it.
  if (rows_before_last != 0 && pitch > (std::numeric_limits<std::uint64_t>::max() - row) / rows_before_last) {
    return std::nullopt;
  }
  // With width 100, height 3 and pitch 512, row is 400 and needed is 512 × 2 + 400 = 1424 bytes.
  // The result is 1200 packed bytes, without the 112 padding bytes of each row.
  const std::uint64_t needed = pitch * rows_before_last + row;
  if (needed > length) return std::nullopt;
  if (height > std::numeric_limits<std::uint64_t>::max() / row) return std::nullopt;
  const std::uint64_t total = row * height;
  // Guards platforms where size_t is narrower than 64 bits.
  if (total > std::numeric_limits<std::size_t>::max()) return std::nullopt;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(total));
  for (std::uint64_t i = 0; i < height; ++i) {
    std::memcpy(out.data() + i * row, bytes + i * pitch, static_cast<std::size_t>(row));
  }
  return out;
}

Result<Frame> frame_from_picture(const MappedPicture& picture) {
  auto rows = pack_mapped_rows(picture.bytes, picture.length, picture.pitch, picture.width, picture.height);
  if (!rows) return Error("the window's picture came in an unexpected layout");
  if (picture.alpha_undefined) {
    // Every fourth byte from index 3 is set to 255, which makes each pixel opaque.
    for (std::size_t i = 3; i < rows->size(); i += 4) (*rows)[i] = 255;
  }
  return Frame{std::move(*rows), picture.width, picture.height};
}

std::optional<WindowInfo> choose_frames_window(const std::vector<WindowInfo>& windows,
                                               const std::unordered_set<std::uint32_t>& tree,
                                               const std::optional<std::string>& title) {
  std::vector<const WindowInfo*> kept;
  for (const WindowInfo& w : windows) {
    if (tree.count(w.pid)) kept.push_back(&w);
  }
  if (title) {
    std::vector<const WindowInfo*> titled;
    for (const WindowInfo* w : kept) {
      if (w->title == *title) titled.push_back(w);
    }
    // Exact title matches narrow the choice only when there are some; otherwise every window of
    // the tree stays.
    if (!titled.empty()) kept = std::move(titled);
  }
  const WindowInfo* best = nullptr;
  for (const WindowInfo* w : kept) {
    // Later windows win ties: >= keeps moving the choice down the list.
    if (!best || std::pair(!w->minimized, w->area) >= std::pair(!best->minimized, best->area)) best = w;
  }
  // A tree with no window gives none.
  if (!best) return std::nullopt;
  return *best;
}

std::optional<std::string> run_call_frames(StartReporter report, FrameSink on_frame, std::string display_name,
                                           WindowCaptureSource& source, WindowHandle window,
                                           const std::atomic<bool>& stop, FramesEnv env) {
  auto opened = source.open(window);
  if (!opened) {
    report(opened.error().context(fmt::format("could not capture {}'s window", display_name)));
    on_frame = nullptr;
    return std::nullopt;
  }
  std::unique_ptr<WindowCapture> capture = std::move(opened).value();
  report(Ok{});

  const Clock& clock = *env.clock;
  std::optional<Frame> last_picture;
  std::optional<Instant> picture_time;
  // failures counts poll and picture errors since the last good picture, and held is true while a
  // new frame waits unread in the capture.
  std::uint32_t failures = 0;
  std::optional<Error> last_failure;
  bool held = false;
  std::optional<std::string> why;
  auto fail = [&](Error e) {
    ++failures;
    last_failure = std::move(e);
  };

  for (;;) {
    // Two short sleeps, each followed by a stop check, keep stopping prompt.
    env.sleep(FRAME_POLL_STEP);
    if (stop.load()) break;
    env.sleep(FRAME_POLL_STEP);
    if (stop.load()) break;
    if (!capture->exists()) {
      why = "The call's window closed";
      log_info(LOG_FRAMES, "{}", *why);
      break;
    }
    FramePoll poll = capture->poll_newest();
    if (poll.frame) held = true;
    if (poll.failure) fail(std::move(*poll.failure));

    const Instant now = clock.now();
    // The first pass is always due; later passes are due once FRAME_PICTURE_PERIOD has passed
    // since the last picture sent.
    const bool due = !picture_time || now - *picture_time >= FRAME_PICTURE_PERIOD;
    if (due) {
      // A minimised or hidden window sends nothing and gives back any held frame. picture_time is
      // left unchanged, so the check repeats on every pass.
      if (capture->minimized() || !capture->visible()) {
        if (held) capture->release_held();
        held = false;
      } else if (!held) {
        // With no new frame, the last picture is sent again so the callback still gets one per
        // period.
        if (last_picture) {
          on_frame(*last_picture);
          picture_time = now;
        }
      } else {
        held = false;
        Result<MappedPicture> mapped = capture->take();
        Result<Frame> picture = mapped ? frame_from_picture(mapped.value()) : Result<Frame>(mapped.error());
        if (picture) {
          // Only a good picture resets failures; errors from take or from conversion go through
          // fail.
          failures = 0;
          last_picture = picture.value();
          on_frame(std::move(picture).value());
          picture_time = now;
        } else {
          fail(picture.error());
        }
      }
    }
    // Ends once more than FRAME_MAX_FAILURES errors have come since the last good picture, naming
    // the latest error.
    if (failures > FRAME_MAX_FAILURES) {
      why = fmt::format("Stopped seeing {}'s window: {}", display_name, *last_failure);
      log_warn(LOG_FRAMES, "{}", *why);
      break;
    }
  }
  // A frame still held is released before the capture is destroyed.
  if (held) capture->release_held();
  capture.reset();
  // Dropping the callback tells the screen thread that no more pictures come.
  on_frame = nullptr;
  return why;
}

Result<std::unique_ptr<CaptureHandle>> start_call_frames(ProcessSource& processes, WindowSource& windows,
                                                         std::shared_ptr<WindowCaptureSource> source,
                                                         const DetectedCall& call, FrameSink on_frame) {
  auto snapshot = processes.snapshot();
  if (!snapshot) return snapshot.error();
  // The window is chosen once, before any thread starts. If none is found, the app's no-window
  // error comes back and no worker is started.
  const auto tree = process_tree_pids(*snapshot, call.pid);
  const auto chosen = choose_frames_window(windows.list_windows(), tree, call.title);
  if (!chosen) return no_call_window_error(call.app);
  // The worker keeps only the window handle, shares the source and owns the callback.
  EndingCaptureWorker worker = [source = std::move(source), on_frame = std::move(on_frame),
                                name = std::string(call_app_display_name(call.app)),
                                window = chosen->handle](Sender<StartReport> report, StopFlag stop) mutable {
    FramesEnv env{&steady_clock(), [](Duration d) { std::this_thread::sleep_for(d); }};
    return run_call_frames(send_start_report(report), std::move(on_frame), std::move(name), *source, window,
                           *stop, std::move(env));
  };
  return start_thread_capture("tarnix-call-frames", std::move(worker));
}

}  // namespace tarnix
