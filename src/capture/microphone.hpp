#pragma once
// The microphone of a listen session: the device the user chose by name (else the system's default),
// opened on its own thread "tarnix-mic" in the device's own configuration, its buffers converted to floats
// and fed to the microphone's audio sink; the first real stream failure is told once to a reporter.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "capture/audio_sink.hpp"
#include "capture/worker_thread.hpp"
#include "platform/audio_input.hpp"

namespace tarnix {

inline constexpr std::string_view LOG_MIC = "tarnix_desktop::mic";
inline constexpr std::chrono::seconds MIC_OPEN_TIMEOUT{10};

// The microphone the user chose (none: the system's default). Read once per open.
void set_preferred_mic(std::optional<std::string> name);
std::optional<std::string> preferred_mic();

// Called at most once per opened stream, with the failure's text.
using MicReporter = std::function<void(std::string)>;

// Nothing is ever sent on the stop channel: dropping its sender is the signal.
struct MicStop {};

// A running microphone. Destroying it stops the stream and joins its thread, as `join_mic_thread` does.
class MicHandle {
 public:
  MicHandle() = default;
  MicHandle(Sender<MicStop> stop, WorkerThread thread)
      : stop_tx(std::move(stop)), thread(std::move(thread)) {}
  MicHandle(MicHandle&&) noexcept = default;
  MicHandle& operator=(MicHandle&& other) noexcept;
  ~MicHandle();

  std::optional<Sender<MicStop>> stop_tx;
  std::optional<WorkerThread> thread;
};

// Stops the microphone and waits for its thread; nothing happens for a handle already stopped.
void join_mic_thread(MicHandle& handle);

// Opens the microphone and waits at most `timeout` for it. Takes the sink and the reporter in every case.
Result<MicHandle> open_mic(std::shared_ptr<AudioInputLayer> layer, std::unique_ptr<AudioSink> sink,
                           MicReporter reporter, const Clock& clock = steady_clock(),
                           Duration timeout = MIC_OPEN_TIMEOUT);

// The names of the connected microphones in the system's order, each name once; empty when they cannot be
// listed.
std::vector<std::string> list_mics(AudioInputLayer& layer);
// The same over the system's audio input layer (the microphones watcher's call).
std::vector<std::string> list_mics();

// The parts of the microphone that are rules of their own.

std::string_view sample_format_name(SampleFormat format);
std::string_view stream_error_kind_text(StreamErrorKind kind);
// Benign errors are only logged at debug level: the stream goes on.
bool stream_error_benign(StreamErrorKind kind);
// The layer's own message where it has one, else the kind's text.
std::string stream_error_text(const StreamError& error);

// Converts `count` samples of one format into floats in `out` (whose storage is reused).
using SampleConverter = void (*)(const void* samples, std::size_t count, std::vector<float>& out);
// None for the formats the microphone does not read.
SampleConverter mic_sample_converter(SampleFormat format);

struct ReporterSlot {
  std::mutex mutex;
  std::optional<MicReporter> reporter;
};

// The stream's error callback: logs, and gives the first non-benign failure to the reporter.
void on_mic_stream_error(ReporterSlot& slot, const StreamError& error);

struct MicStream {
  std::unique_ptr<InputStream> stream;
  std::string description;
};

// Chooses the device and builds and starts its stream. `abandoned` is asked just before the start: an
// opener that gave up waiting gets no running stream behind its back.
Result<MicStream> open_mic_stream(
    AudioInputLayer& layer, std::unique_ptr<AudioSink> sink, MicReporter reporter,
    const std::function<bool()>& abandoned = [] { return false; });

}  // namespace tarnix
