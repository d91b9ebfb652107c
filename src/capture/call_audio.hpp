#pragma once
// The call's audio: what the computer plays for the call, heard through a loopback and handed to the
// call-audio sink as interleaved 32-bit floats. The call app alone is preferred, then everything but this
// program, then the default speakers; a device that goes away is reopened, a change of the default
// speakers is followed, and silence is handed over while nothing plays.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "capture/audio_sink.hpp"
#include "capture/capture_handle.hpp"
#include "core/detected_call.hpp"
#include "platform/loopback.hpp"

namespace tarnix {

#ifdef _WIN32
inline constexpr std::string_view LOG_LOOPBACK = "tarnix_desktop::platform::windows::loopback";
#else
inline constexpr std::string_view LOG_LOOPBACK = "tarnix_desktop::platform::linux::loopback";
#endif

inline constexpr std::uint32_t PROCESS_LOOPBACK_MIN_BUILD = 19041;
// The format a process loopback delivers: 48 kHz stereo floats.
inline constexpr LoopbackFormat LOOPBACK_SAMPLE_RATE{48000, 2, SampleKind::F32, 8};
inline constexpr std::chrono::milliseconds LOOPBACK_BUFFER{200};
inline constexpr std::chrono::milliseconds LOOPBACK_WAIT{100};
inline constexpr std::size_t LOOPBACK_MAX_PACKETS = 1000;
inline constexpr std::chrono::milliseconds SILENCE_FILL_AFTER{250};
inline constexpr std::chrono::milliseconds SILENCE_FILL_MAX{1000};
inline constexpr std::chrono::milliseconds SPEAKER_CHECK_PERIOD{2000};
inline constexpr int REOPEN_ATTEMPTS = 10;
inline constexpr int REOPEN_STEPS = 6;
inline constexpr std::chrono::milliseconds REOPEN_STEP{50};

// "Zoom alone (process 42 and its children)", "the whole computer but this app", ...
std::string describe_loopback_target(const LoopbackTarget& target, std::optional<std::string_view> call_name);

Error unsupported_sample_format_error(std::uint16_t bits);

// How a format names its samples.
enum class SubFormat : std::uint8_t { Pcm, IeeeFloat, Other };

// The sample kind of a format by its sub-format and container bits (not its valid bits).
Result<SampleKind> sample_kind_for(SubFormat sub_format, std::uint16_t bits);

std::size_t bytes_per_sample(SampleKind kind);

// Converts every whole sample of `bytes` (little-endian) into `out`, which is emptied first; a trailing
// partial sample is left out.
void convert_samples(SampleKind kind, std::span<const std::uint8_t> bytes, std::vector<float>& out);

// A build number as the system writes it: white space around it, one leading "+", then decimal digits
// within 32 bits; anything else is none.
std::optional<std::uint32_t> parse_build_number(std::string_view text);

// Frames of silence owed after `elapsed` without sound: none before SILENCE_FILL_AFTER, never more than
// SILENCE_FILL_MAX of them.
std::uint64_t silence_fill_frames(std::uint32_t rate, Duration elapsed);

// The sink's one operation: interleaved floats, their rate and channel count.
using SampleSink = std::function<void(std::span<const float>, std::uint32_t, std::uint16_t)>;
// The worker's one start report: Ok, or the set-up error.
using StartReporter = std::function<void(Status)>;
// Sleeps; tests move their clock instead.
using Sleeper = std::function<void(Duration)>;

struct CallAudioEnv {
  LoopbackBackend* backend = nullptr;
  const Clock* clock = nullptr;
  Sleeper sleep;
};

// The call as the worker sees it: its top process and the app's display name.
struct CallAudioCall {
  std::uint32_t pid = 0;
  std::string name;
};

struct ReopenStopped {};
using ReopenOutcome = std::variant<std::unique_ptr<LoopbackClient>, ReopenStopped, Error>;

// Opens `target` again after its device went away: up to REOPEN_ATTEMPTS attempts, each after a pause
// of REOPEN_STEPS steps during which the stop flag is watched.
ReopenOutcome reopen_loopback(LoopbackBackend& backend, const LoopbackTarget& target,
                              const std::atomic<bool>& stop, const Sleeper& sleep);

// The worker's body: chooses the target, reports the start once, then reads until stopped or failed. The
// sink is dropped on every way out. Gives back the warning it logged when it ended by itself ("Stopped
// hearing the call: ..."); none when it was stopped or did not start.
std::optional<std::string> run_call_audio(StartReporter report, SampleSink sink,
                                          std::optional<CallAudioCall> call, const std::atomic<bool>& stop,
                                          CallAudioEnv env);

// Starts the worker "tarnix-call-audio" for the call (none: the whole computer) and waits for its start
// report. The sink belongs to the worker from here on. The handle tells when the worker gives up by itself
// (`when_ended`).
Result<std::unique_ptr<CaptureHandle>> start_call_audio(std::shared_ptr<LoopbackBackend> backend,
                                                        std::optional<DetectedCall> call,
                                                        std::unique_ptr<AudioSink> sink);

}  // namespace tarnix
