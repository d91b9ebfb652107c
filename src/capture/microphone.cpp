/*
 * Opens a microphone on a worker thread and turns its samples into floats for an audio sink.
 * open_mic starts the thread, which runs open_mic_stream and reports over a channel either the
 * stream's description or a failure text; open_mic waits for that report up to a time-out. After a
 * success the thread blocks on the stop channel until the handle drops its sender, then destroys
 * the stream. The data callback owns the converter, sink and scratch buffer through a shared
 * MicDataState, and the error callback hands the reporter out at most once through a ReporterSlot.
 */
#include "capture/microphone.hpp"

#include <cstring>
#include <variant>

#include <fmt/format.h>

#include "base/log.hpp"
#include "platform/facilities.hpp"

namespace tarnix {
namespace {

// Guards g_preferred_mic, which set_preferred_mic and preferred_mic may reach from different
// threads.
std::mutex g_preferred_mutex;
std::optional<std::string> g_preferred_mic;

// Reads element i as a T through memcpy at byte offset i * sizeof(T), so the device's buffer need
// not be aligned for T.
template <class T>
T load(const void* samples, std::size_t i) {
  T v;
  std::memcpy(&v, static_cast<const unsigned char*>(samples) + i * sizeof(T), sizeof(T));
  return v;
}

// Integer samples are scaled by exact powers of two: 2^-7, 2^-15, 2^-31.
constexpr float P7 = 1.0f / 128.0f;
constexpr float P15 = 1.0f / 32768.0f;
constexpr float P31 = 1.0f / 2147483648.0f;

// Resizing keeps the vector's capacity, so a callback of the same size as the last one allocates
// nothing.
template <class T, class F>
void convert(const void* samples, std::size_t count, std::vector<float>& out, F f) {
  out.resize(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = f(load<T>(samples, i));
}

void mic_samples_i8(const void* s, std::size_t n, std::vector<float>& out) {
  convert<std::int8_t>(s, n, out, [](std::int8_t x) { return static_cast<float>(x) * P7; });
}
void mic_samples_i16(const void* s, std::size_t n, std::vector<float>& out) {
  // For example, -32768 gives exactly -1.0 and 32767 gives 0.999969...; the range is [-1, 1).
  convert<std::int16_t>(s, n, out, [](std::int16_t x) { return static_cast<float>(x) * P15; });
}
void mic_samples_i32(const void* s, std::size_t n, std::vector<float>& out) {
  convert<std::int32_t>(s, n, out, [](std::int32_t x) { return static_cast<float>(x) * P31; });
}
void mic_samples_u8(const void* s, std::size_t n, std::vector<float>& out) {
  // Unsigned samples are offset binary: subtracting the midpoint 128 maps 0 to -1.0, 128 to 0.0
  // and 255 to 0.9921875.
  convert<std::uint8_t>(s, n, out, [](std::uint8_t x) { return static_cast<float>(int{x} - 128) * P7; });
}
void mic_samples_u16(const void* s, std::size_t n, std::vector<float>& out) {
  convert<std::uint16_t>(s, n, out, [](std::uint16_t x) { return static_cast<float>(int{x} - 32768) * P15; });
}
void mic_samples_u32(const void* s, std::size_t n, std::vector<float>& out) {
  convert<std::uint32_t>(s, n, out, [](std::uint32_t x) {
    // The subtraction wraps in unsigned arithmetic before the cast: 0 becomes 0x80000000, read as
    // the lowest int32, giving -1.0, while 0x80000000 becomes 0, giving 0.0.
    return static_cast<float>(static_cast<std::int32_t>(x - 0x80000000u)) * P31;
  });
}
void mic_samples_f32(const void* s, std::size_t n, std::vector<float>& out) {
  out.resize(n);
  // Float samples are copied as they are, without scaling; the size check keeps memcpy away from
  // an empty vector's data pointer.
  if (n > 0) std::memcpy(out.data(), s, n * sizeof(float));
}
void mic_samples_f64(const void* s, std::size_t n, std::vector<float>& out) {
  // Doubles are only narrowed, with no clamping.
  convert<double>(s, n, out, [](double x) { return static_cast<float>(x); });
}

Error mic_open_error(const StreamError& e) {
  return Error(fmt::format("the microphone cannot be opened: {}", stream_error_text(e)));
}
Error mic_start_error(const StreamError& e) {
  return Error(fmt::format("the microphone cannot start: {}", stream_error_text(e)));
}

// What the data callback owns.
struct MicDataState {
  // Scratch storage reused by every callback; the converter resizes it to each buffer's count.
  std::vector<float> buffer;
  std::unique_ptr<AudioSink> sink;
  // Set before the stream is built, and never null there, because open_mic_stream rejects formats
  // without a converter first.
  SampleConverter converter = nullptr;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

struct MicOpened {
  std::string description;
};
struct MicOpenFailed {
  std::string text;
};
using MicOpenReport = std::variant<MicOpened, MicOpenFailed>;

void run_mic_thread(std::shared_ptr<AudioInputLayer> layer, Sender<MicOpenReport> report,
                    Receiver<MicStop> stop, std::unique_ptr<AudioSink> sink, MicReporter reporter) {
  // abandoned() turns true once open_mic has dropped the stop sender after timing out, so a late
  // opener does not start the stream.
  auto opened = open_mic_stream(*layer, std::move(sink), std::move(reporter),
                                [&stop] { return stop.is_disconnected(); });
  if (!opened) {
    // On failure the thread returns at once, so a join from open_mic does not wait long.
    report.send(MicOpenFailed{opened.error().to_string()});
    return;
  }
  report.send(MicOpened{opened->description});
  // Releases the report sender once its single message is sent.
  report.reset();
  stop.receive();  // ends when the stop sender goes
  // The stream is destroyed on the thread that built and started it.
  opened->stream.reset();
}

}  // namespace

void set_preferred_mic(std::optional<std::string> name) {
  std::lock_guard lock(g_preferred_mutex);
  g_preferred_mic = std::move(name);
}

std::optional<std::string> preferred_mic() {
  std::lock_guard lock(g_preferred_mutex);
  return g_preferred_mic;
}

// The microphone this handle already runs is stopped and joined before the other's stop sender and
// thread are taken over.
MicHandle& MicHandle::operator=(MicHandle&& other) noexcept {
  if (this != &other) {
    join_mic_thread(*this);
    stop_tx = std::move(other.stop_tx);
    thread = std::move(other.thread);
  }
  return *this;
}

MicHandle::~MicHandle() {
  join_mic_thread(*this);
}

void join_mic_thread(MicHandle& handle) {
  // Dropping the stop sender is what wakes the thread's stop.receive(); joining before this would
  // wait for ever on a running microphone.
  handle.stop_tx.reset();
  if (!handle.thread) return;
  std::optional<WorkerThread> thread = std::move(handle.thread);
  // A moved-from std::optional stays engaged, so it is emptied explicitly; a second call then
  // returns at the check above.
  handle.thread.reset();
  // join() reports true when the body ended by an exception.
  if (thread->join()) log_warn(LOG_MIC, "the microphone's thread panicked");
}

Result<MicHandle> open_mic(std::shared_ptr<AudioInputLayer> layer, std::unique_ptr<AudioSink> sink,
                           MicReporter reporter, const Clock& clock, Duration timeout) {
  auto [report_tx, report_rx] = unbounded_channel<MicOpenReport>();
  auto [stop_tx, stop_rx] = unbounded_channel<MicStop>();
  auto thread = WorkerThread::start(
      "tarnix-mic", [layer = std::move(layer), report = std::move(report_tx), stop = std::move(stop_rx),
                     sink = std::move(sink), reporter = std::move(reporter)]() mutable {
        run_mic_thread(std::move(layer), std::move(report), std::move(stop), std::move(sink),
                       std::move(reporter));
      });
  // The thread could not be made; the error carries the system's text.
  if (!thread) return thread.error();
  // From here the handle owns the thread, so any early return stops and joins it through the
  // handle.
  MicHandle handle(std::move(stop_tx), std::move(thread).value());

  // Waits for the single report until clock.now() + timeout.
  Recv<MicOpenReport> r = report_rx.receive_until(clock, clock.now() + timeout);
  if (r.status == RecvStatus::Item) {
    if (auto* ok = std::get_if<MicOpened>(&*r.item)) {
      log_info(LOG_MIC, "microphone open: {}", ok->description);
      return handle;
    }
    // The thread has sent its failure and is returning, so this join is short.
    join_mic_thread(handle);
    return Error(std::get<MicOpenFailed>(*r.item).text);
  }
  // The report sender went without a message, as when the body ended by an exception.
  if (r.status == RecvStatus::Disconnected) {
    join_mic_thread(handle);
    return Error("the microphone could not be opened (its thread stopped)");
  }
  // Not waited for: the thread finds its stop channel closed and drops what it opened by itself.
  handle.thread->detach();
  handle.thread.reset();
  // Dropping the stop sender makes abandoned() true before the start, or ends stop.receive() after
  // it, so the detached thread always releases the stream itself.
  handle.stop_tx.reset();
  // The time-out is shown in whole seconds, truncated: 10 s gives "10" and 1500 ms gives "1".
  return Error(fmt::format("the microphone did not open in {} seconds",
                           std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
}

std::vector<std::string> list_mics(AudioInputLayer& layer) {
  std::vector<std::string> names;
  const auto devices = layer.devices();
  // A failed listing gives an empty list, as the header promises.
  if (!devices) return names;
  for (const AudioDevice& d : *devices) {
    if (!d.capture || !d.name) continue;
    // Duplicates are found by a linear search, which keeps the first occurrence of each name in
    // the system's order.
    if (std::find(names.begin(), names.end(), *d.name) == names.end()) names.push_back(*d.name);
  }
  return names;
}

std::vector<std::string> list_mics() {
  return list_mics(*system_facilities().audio_input);
}

std::string_view sample_format_name(SampleFormat format) {
  static constexpr std::string_view NAMES[] = {"i8",  "i16", "i24", "i32", "i64",   "u8",     "u16",   "u24",
                                               "u32", "u64", "f32", "f64", "dsdu8", "dsdu16", "dsdu32"};
  // The enumerator's underlying value is the index, so this table of 15 names has to follow
  // SampleFormat's order.
  return NAMES[static_cast<std::size_t>(format)];
}

std::string_view stream_error_kind_text(StreamErrorKind kind) {
  // Other, and any kind not listed, fall through to the general text below.
  switch (kind) {
    case StreamErrorKind::DeviceBusy:
      return "The requested device is temporarily busy. Another application or stream may be using it.";
    case StreamErrorKind::RouteChanged:
      return "The audio route changed. The stream was automatically rerouted to a different device.";
    case StreamErrorKind::DeviceNotAvailable:
      return "The requested audio device is not available. It may have been disconnected.";
    case StreamErrorKind::HostNotAvailable:
      return "The requested audio host is not available. The subsystem or daemon may not be installed or "
             "running.";
    case StreamErrorKind::InvalidArgument:
      return "Invalid input or argument.";
    case StreamErrorKind::PermissionDenied:
      return "Permission denied. Grant the required access and retry.";
    case StreamErrorKind::RealtimeRefused:
      return "Real-time scheduling was refused for the audio thread. Audio may be subject to increased "
             "latency or "
             "glitches under load.";
    case StreamErrorKind::ResourceLimit:
      return "An OS resource limit was reached. Freeing resources and retrying may succeed.";
    case StreamErrorKind::ConfigInvalidated:
      return "The stream configuration is no longer valid and must be rebuilt.";
    case StreamErrorKind::ConfigNotSupported:
      return "The requested stream configuration is not supported by the device.";
    case StreamErrorKind::OperationNotSupported:
      return "The requested operation is not supported.";
    case StreamErrorKind::BufferXrun:
      return "A buffer underrun or overrun occurred.";
    case StreamErrorKind::BackendError:
      return "The audio backend returned an unclassified error.";
    case StreamErrorKind::Other:
      break;
  }
  return "An error occurred.";
}

bool stream_error_benign(StreamErrorKind kind) {
  return kind == StreamErrorKind::RouteChanged || kind == StreamErrorKind::RealtimeRefused ||
         kind == StreamErrorKind::BufferXrun;
}

std::string stream_error_text(const StreamError& error) {
  // A message from the layer wins over the kind's generic text.
  if (error.message) return *error.message;
  return std::string(stream_error_kind_text(error.kind));
}

SampleConverter mic_sample_converter(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
      return mic_samples_i8;
    case SampleFormat::I16:
      return mic_samples_i16;
    case SampleFormat::I32:
      return mic_samples_i32;
    case SampleFormat::U8:
      return mic_samples_u8;
    case SampleFormat::U16:
      return mic_samples_u16;
    case SampleFormat::U32:
      return mic_samples_u32;
    case SampleFormat::F32:
      return mic_samples_f32;
    case SampleFormat::F64:
      return mic_samples_f64;
    // Every other format gives null, which open_mic_stream turns into an error before any stream
    // is built.
    default:
      return nullptr;
  }
}

void on_mic_stream_error(ReporterSlot& slot, const StreamError& error) {
  const std::string text = stream_error_text(error);
  if (stream_error_benign(error.kind)) {
    log_debug(LOG_MIC, "microphone: {}", text);
    return;
  }
  log_warn(LOG_MIC, "microphone: {}", text);
  std::optional<MicReporter> reporter;
  {
    std::lock_guard lock(slot.mutex);
    // Swapping takes the reporter out and leaves the slot empty, so later failures are only
    // logged.
    reporter.swap(slot.reporter);
  }
  // The reporter runs outside the lock, and only when both the optional and the function are set.
  if (reporter && *reporter) (*reporter)(text);
}

Result<MicStream> open_mic_stream(AudioInputLayer& layer, std::unique_ptr<AudioSink> sink,
                                  MicReporter reporter, const std::function<bool()>& abandoned) {
  // Read once, so a change made during the open applies only from the next open.
  const std::optional<std::string> wanted = preferred_mic();
  std::optional<AudioDevice> device;
  if (wanted) {
    // When the devices cannot be listed, no device matches and the default is used after the log
    // below.
    if (const auto devices = layer.devices()) {
      for (const AudioDevice& d : *devices) {
        // Byte for byte: no case folding, no trimming; a device without a readable name never matches.
        if (d.capture && d.name && *d.name == *wanted) {
          device = d;
          break;
        }
      }
    }
    if (!device)
      log_info(LOG_MIC, "the microphone chosen ({}) is not connected: the default one is used", *wanted);
  }
  if (!device) {
    // A sound service that cannot be asked is said as such, not taken for a computer without microphone.
    auto def = layer.default_capture();
    if (const auto* e = std::get_if<StreamError>(&def)) return mic_open_error(*e);
    device = std::get<std::optional<AudioDevice>>(std::move(def));
  }
  // Reached when the default query succeeded but found no device.
  if (!device) return Error("there is no microphone");

  const auto config = layer.default_input_config(*device);
  if (const auto* e = std::get_if<StreamError>(&config)) return mic_open_error(*e);
  const InputConfig cfg = std::get<InputConfig>(config);
  // For example "48000 Hz, 2 channel(s), f32".
  std::string description =
      fmt::format("{} Hz, {} channel(s), {}", cfg.rate, cfg.channels, sample_format_name(cfg.format));

  // The error callback keeps the slot alive through its own copy of this pointer.
  auto slot = std::make_shared<ReporterSlot>();
  slot->reporter = std::move(reporter);
  const SampleConverter converter = mic_sample_converter(cfg.format);
  if (!converter) {
    return Error(fmt::format("the microphone gives its samples as {}, which Velmora does not read",
                             sample_format_name(cfg.format)));
  }
  // The data callback's captured copy keeps the state, and so the sink, alive as long as the
  // stream holds the callback.
  auto state = std::make_shared<MicDataState>();
  state->sink = std::move(sink);
  state->converter = converter;
  state->rate = cfg.rate;
  state->channels = cfg.channels;
  auto built = layer.build_input_stream(
      *device, cfg,
      [state](const void* samples, std::size_t count) {
        // Fills the reused buffer, then hands it to the sink with the device's rate and channel
        // count.
        state->converter(samples, count, state->buffer);
        push_audio_samples(*state->sink, state->buffer, state->rate, state->channels);
      },
      [slot](StreamError e) { on_mic_stream_error(*slot, e); });
  if (const auto* e = std::get_if<StreamError>(&built)) return mic_open_error(*e);
  std::unique_ptr<InputStream> stream = std::move(std::get<std::unique_ptr<InputStream>>(built));
  // The built but unstarted stream is destroyed on this return.
  if (abandoned()) return Error("the microphone's opener stopped waiting");
  if (auto e = stream->start()) return mic_start_error(*e);
  return MicStream{std::move(stream), std::move(description)};
}

}  // namespace tarnix
