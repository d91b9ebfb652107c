/*
 * Puts the audio input layer on PulseAudio. Device queries each open a short-lived pulse::Query
 * connection for the one call. A stream owns a private threaded main loop, context and record
 * stream, set up synchronously in open() under the loop's lock within a time limit, and starts
 * corked until start() uncorks it. The loop's thread runs every callback, passing float samples to
 * the data sink and, once set-up is over, failures to the error handler; the destructor stops that
 * thread before tearing anything down.
 */
#include "platform/linux/pulse_input.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/linux/pulse_query.hpp"
#include "platform/linux/text.hpp"

namespace tarnix {
namespace {

// The stream's set-up (connection, then the record stream) must end well inside the microphone's own
// open limit.
constexpr pa_usec_t SETUP_LIMIT_USEC = 5'000'000;
// Record fragment size asked of the server: at 48000 Hz stereo float, 20 ms is 960 frames of 8
// bytes, 7680 bytes, so data arrives in pieces of about 20 ms.
constexpr pa_usec_t FRAGMENT_USEC = 20'000;

// The source's name becomes the id that source_by_name and pa_stream_connect_record later take;
// monitor sources are marked as not capture, and an empty description leaves the name unset.
AudioDevice to_device(const pulse::SourceInfo& s) {
  AudioDevice d;
  d.id = s.name;
  if (!s.description.empty()) d.name = linux_text::valid_utf8(s.description);
  d.capture = !s.monitor;
  return d;
}

// Its loop, context and stream are touched either in callbacks on the loop's thread, which hold
// the loop's lock, or from other threads under that lock.
class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(InputData data, InputErrorHandler error)
      : data_(std::move(data)), error_(std::move(error)) {}

  ~PulseInputStream() override {
    if (loop_) pa_threaded_mainloop_stop(loop_);  // joins the loop's thread: no callback after this
    if (stream_) {
      // Callbacks are cleared before disconnecting so nothing the disconnect dispatches can reach
      // this object; the stream goes before the context it was made on, and the loop is freed
      // last.
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
      pa_stream_set_moved_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  // Runs once, right after construction; on failure the members made so far stay set for the
  // destructor to release. Returns before the lock need no unlock; later ones go through `fail`,
  // which frees the lock, since stopping the loop in the destructor needs it free.
  std::optional<StreamError> open(const AudioDevice& device, const InputConfig& config) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return StreamError{StreamErrorKind::ResourceLimit, std::nullopt};
    pa_threaded_mainloop_set_name(loop_, "tarnix-mic-pa");
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), pulse::CLIENT_NAME);
    if (!context_) return StreamError{StreamErrorKind::ResourceLimit, std::nullopt};
    pa_context_set_state_callback(context_, &PulseInputStream::on_context_state, this);
    // With no autospawn, a missing sound server fails here as HostNotAvailable instead of being
    // started.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return StreamError{StreamErrorKind::HostNotAvailable, std::nullopt};
    }
    if (pa_threaded_mainloop_start(loop_) < 0)
      return StreamError{StreamErrorKind::ResourceLimit, std::nullopt};

    pa_threaded_mainloop_lock(loop_);
    auto fail = [&](StreamError e) {
      pa_threaded_mainloop_unlock(loop_);
      return std::optional<StreamError>(std::move(e));
    };
    // Each context state change signals the loop in on_context_state, waking this wait to look
    // again.
    if (!wait_for([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; },
                  [&] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); })) {
      return fail(StreamError{StreamErrorKind::HostNotAvailable, std::nullopt});
    }
    // The stream always records 32-bit little-endian floats; a zero rate or channel count fails
    // the validity check.
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, config.rate, static_cast<std::uint8_t>(config.channels)};
    if (!pa_sample_spec_valid(&spec))
      return fail(StreamError{StreamErrorKind::ConfigNotSupported, std::nullopt});
    stream_ = pa_stream_new(context_, "Microphone", &spec, nullptr);
    if (!stream_) return fail(pulse_stream_error(pa_context_errno(context_)));
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_stream_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
    pa_stream_set_overflow_callback(stream_, &PulseInputStream::on_overflow, this);
    pa_stream_set_moved_callback(stream_, &PulseInputStream::on_moved, this);
    // -1 leaves each size to the server; only the record fragment size is set.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(FRAGMENT_USEC, &spec));
    // Corked, so no samples flow until start(); DONT_MOVE keeps the stream on the chosen source.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
                                                      PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, device.id.c_str(), &attr, flags) < 0) {
      return fail(pulse_stream_error(pa_context_errno(context_)));
    }
    if (!wait_for([&] { return pa_stream_get_state(stream_) == PA_STREAM_READY; },
                  [&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); })) {
      // A state still good after the wait means the time ran out rather than the server refusing.
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      if (PA_STREAM_IS_GOOD(state))
        return fail(StreamError{StreamErrorKind::BackendError, "no answer in time"});
      return fail(pulse_stream_error(pa_context_errno(context_)));
    }
    // Set with the lock held, so callbacks, which run with it held, see set-up as over and begin
    // reporting failures.
    ready_ = true;
    pa_threaded_mainloop_unlock(loop_);
    return std::nullopt;
  }

  // Uncorks the stream so reads begin, waiting for the server's answer under the same time limit
  // as set-up.
  std::optional<StreamError> start() override {
    pa_threaded_mainloop_lock(loop_);
    struct Answer {
      pa_threaded_mainloop* loop;
      bool done = false;
      bool ok = false;
    } answer{loop_};
    pa_operation* op = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* data) {
          auto* a = static_cast<Answer*>(data);
          a->ok = success != 0;
          a->done = true;
          pa_threaded_mainloop_signal(a->loop, 0);
        },
        &answer);
    std::optional<StreamError> out;
    if (!op) {
      out = pulse_stream_error(pa_context_errno(context_));
    } else {
      const bool answered = wait_for([&] { return answer.done; },
                                     [&] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); });
      // Cancelling even when no answer came keeps the callback from writing into `answer` on this
      // stack frame after start returns.
      pa_operation_cancel(op);
      pa_operation_unref(op);
      if (!answered || !answer.ok) out = pulse_stream_error(pa_context_errno(context_));
    }
    pa_threaded_mainloop_unlock(loop_);
    return out;
  }

 private:
  // Waits (the loop's lock held) until `done` or `failed` holds or the set-up time is up; true for done.
  template <class Done, class Failed>
  bool wait_for(Done done, Failed failed) {
    // `done` is checked before `failed` and the timer, so a condition met as time runs out still
    // counts as done; each wait frees the lock until a callback signals.
    bool timed_out = false;
    struct Timer {
      pa_threaded_mainloop* loop;
      bool* flag;
    } timer{loop_, &timed_out};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    // A one-shot timer five seconds ahead; its callback sets the flag and signals, waking the wait
    // below.
    pa_time_event* event = pa_context_rttime_new(
        context_, pa_rtclock_now() + SETUP_LIMIT_USEC,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
          auto* t = static_cast<Timer*>(data);
          *t->flag = true;
          pa_threaded_mainloop_signal(t->loop, 0);
        },
        &timer);
    bool ok = false;
    for (;;) {
      if (done()) {
        ok = true;
        break;
      }
      if (failed() || timed_out) break;
      pa_threaded_mainloop_wait(loop_);
    }
    // Freed before returning so the timer cannot later fire into the Timer on this stack frame.
    if (event) api->time_free(event);
    return ok;
  }

  // A failure after the stream ran is told once; the first one wins (a dying server fails both the
  // context and the stream).
  void report(StreamError e) {
    // Called only on the loop's thread, so the flag needs no lock.
    if (failed_) return;
    failed_ = true;
    if (error_) error_(std::move(e));
  }

  static void on_context_state(pa_context* c, void* data) noexcept {
    auto* self = static_cast<PulseInputStream*>(data);
    const pa_context_state_t state = pa_context_get_state(c);
    // Before ready_ these changes only wake open()'s wait, and failures come back as open's result
    // instead.
    if (self->ready_ && (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)) {
      self->report(StreamError{StreamErrorKind::HostNotAvailable, std::nullopt});
    }
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  static void on_stream_state(pa_stream* s, void* data) noexcept {
    auto* self = static_cast<PulseInputStream*>(data);
    if (self->ready_ && pa_stream_get_state(s) == PA_STREAM_FAILED) {
      const pa_context_state_t cs = pa_context_get_state(self->context_);
      // A failed stream whose context is also down is the server going away, told as the host
      // rather than the device.
      if (!PA_CONTEXT_IS_GOOD(cs)) {
        self->report(StreamError{StreamErrorKind::HostNotAvailable, std::nullopt});
      } else {
        self->report(pulse_stream_error(pa_context_errno(self->context_)));
      }
    }
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  static void on_read(pa_stream* s, std::size_t, void* data) noexcept {
    auto* self = static_cast<PulseInputStream*>(data);
    try {
      // Drains every fragment now readable; peek yields zero bytes once the buffer is empty.
      for (;;) {
        const void* samples = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(s, &samples, &bytes) < 0 || bytes == 0) return;
        // Values, not bytes: 7680 bytes of floats are 1920 values.
        const std::size_t count = bytes / sizeof(float);
        if (!samples) {
          // A hole in the stream is silence.
          self->zeros_.assign(count, 0.0f);
          samples = self->zeros_.data();
        }
        if (self->data_) self->data_(samples, count);
        // Each peek, holes included, must be followed by a drop before the next peek.
        pa_stream_drop(s);
      }
    } catch (...) {
      // Nothing may leave a C callback; the sink does not throw, so this is only a guard.
    }
  }

  // Overflows and moves go straight to the handler, not through report, so each is told every time
  // and does not keep a later failure from being told.
  static void on_overflow(pa_stream*, void* data) noexcept {
    auto* self = static_cast<PulseInputStream*>(data);
    try {
      if (self->error_) self->error_(StreamError{StreamErrorKind::BufferXrun, std::nullopt});
    } catch (...) {
    }
  }

  static void on_moved(pa_stream*, void* data) noexcept {
    auto* self = static_cast<PulseInputStream*>(data);
    try {
      if (self->error_) self->error_(StreamError{StreamErrorKind::RouteChanged, std::nullopt});
    } catch (...) {
    }
  }

  InputData data_;
  InputErrorHandler error_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;   // set-up done: later failures go to the error handler
  bool failed_ = false;  // a failure was told
  std::vector<float> zeros_;
};

}  // namespace

// Maps server error codes to stream error kinds; a code with no kind of its own keeps the server's
// text as the message.
StreamError pulse_stream_error(int code) {
  switch (code) {
    case PA_ERR_KILLED:
    case PA_ERR_NOENTITY:
      return {StreamErrorKind::DeviceNotAvailable, std::nullopt};
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
      return {StreamErrorKind::HostNotAvailable, std::nullopt};
    case PA_ERR_ACCESS:
      return {StreamErrorKind::PermissionDenied, std::nullopt};
    case PA_ERR_BUSY:
      return {StreamErrorKind::DeviceBusy, std::nullopt};
    case PA_ERR_INVALID:
      return {StreamErrorKind::InvalidArgument, std::nullopt};
    case PA_ERR_NOTSUPPORTED:
      return {StreamErrorKind::OperationNotSupported, std::nullopt};
    default:
      return {StreamErrorKind::BackendError, std::string(pa_strerror(code))};
  }
}

std::optional<std::vector<AudioDevice>> PulseAudioInput::devices() {
  auto query = pulse::Query::connect(pulse::QUERY_LIMIT);
  if (!query) return std::nullopt;
  auto sources = (*query)->sources();
  if (!sources) return std::nullopt;
  // Sorted by the server's index for a fixed order; monitors stay in, marked as not capture.
  std::sort(sources->begin(), sources->end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  std::vector<AudioDevice> out;
  for (const pulse::SourceInfo& s : *sources) out.push_back(to_device(s));
  return out;
}

// Three outcomes: an error when the server cannot be reached or asked; no device when there is no
// default source, it has vanished, or it is a monitor; the device otherwise.
StreamResult<std::optional<AudioDevice>> PulseAudioInput::default_capture() {
  auto query = pulse::Query::connect(pulse::QUERY_LIMIT);
  if (!query) return StreamError{StreamErrorKind::HostNotAvailable, std::nullopt};
  auto name = (*query)->default_source_name();
  if (!name) return StreamError{StreamErrorKind::BackendError, name.error().to_string()};
  if (!*name) return std::optional<AudioDevice>();
  auto source = (*query)->source_by_name(**name);
  if (!source) return StreamError{StreamErrorKind::BackendError, source.error().to_string()};
  if (!*source || (*source)->monitor) return std::optional<AudioDevice>();
  return std::optional<AudioDevice>(to_device(**source));
}

StreamResult<InputConfig> PulseAudioInput::default_input_config(const AudioDevice& device) {
  auto query = pulse::Query::connect(pulse::QUERY_LIMIT);
  if (!query) return StreamError{StreamErrorKind::HostNotAvailable, std::nullopt};
  auto source = (*query)->source_by_name(device.id);
  if (!source) return StreamError{StreamErrorKind::BackendError, source.error().to_string()};
  // A device the server no longer has is told as not available.
  if (!*source) return StreamError{StreamErrorKind::DeviceNotAvailable, std::nullopt};
  // Floats whatever the device's own format: the server converts, and every source can be read so.
  return InputConfig{(*source)->rate, (*source)->channels, SampleFormat::F32};
}

StreamResult<std::unique_ptr<InputStream>> PulseAudioInput::build_input_stream(const AudioDevice& device,
                                                                               const InputConfig& config,
                                                                               InputData data,
                                                                               InputErrorHandler error) {
  // Only floats are accepted, since open always records float32.
  if (config.format != SampleFormat::F32)
    return StreamError{StreamErrorKind::ConfigNotSupported, std::nullopt};
  auto stream = std::make_unique<PulseInputStream>(std::move(data), std::move(error));
  // On failure the stream object is destroyed here, releasing whatever open had set up.
  if (auto failure = stream->open(device, config)) return *failure;
  return std::unique_ptr<InputStream>(std::move(stream));
}

}  // namespace tarnix
