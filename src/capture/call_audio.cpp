/*
 * Hears the call's audio on a worker thread. start_call_audio packs the backend and sink into a
 * worker that runs run_call_audio, which picks a loopback target through choose_and_open, reports
 * the start once, then loops waiting on and reading the client. Read bytes become floats through
 * convert_samples and go to the sink, and quiet stretches are padded with zeros sized by
 * silence_fill_frames. A lost device, or a change of the default speakers, goes through
 * reopen_loopback. The sample-kind and build-number helpers are pure functions shared by the
 * set-up and read paths.
 */
#include "capture/call_audio.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "capture/call_detection.hpp"
#include "core/overload.hpp"

namespace tarnix {
namespace {

// The F32 and F64 cases copy raw bytes straight into float and double, which reads the values
// correctly only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "samples are read as little-endian values");

// Maps the full signed 32-bit range onto [-1, 1), so -2^31 becomes exactly -1.0.
constexpr float INT_SCALE = 1.0f / 2147483648.0f;  // 2^-31

// Assembles the first n bytes (at most 4) as an unsigned little-endian value whatever the host
// order, so bytes 0x34 0x12 give 0x1234.
std::uint32_t bytes_le(const std::uint8_t* p, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint32_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

std::string describe_loopback_target(const LoopbackTarget& target,
                                     std::optional<std::string_view> call_name) {
  // With no call name, the CallApp text for process 42 reads "the call app alone (process 42 and
  // its children)".
  return std::visit(Overload{
                        [&](const CallApp& c) {
                          return fmt::format("{} alone (process {} and its children)",
                                             call_name ? *call_name : std::string_view("the call app"),
                                             c.pid);
                        },
                        [](const AllButThisApp&) { return std::string("the whole computer but this app"); },
                        [](const DefaultSpeakers&) {
                          return std::string("the whole computer through the default speakers");
                        },
                    },
                    target);
}

Error unsupported_sample_format_error(std::uint16_t bits) {
  return Error(fmt::format("unsupported sample format: {} bits", bits));
}

// Chooses by container bits only. PCM 24 gives I24, while PCM 8 or float 16 give the
// unsupported-format error naming their bits, and SubFormat::Other falls through to the
// unknown-format error.
Result<SampleKind> sample_kind_for(SubFormat sub_format, std::uint16_t bits) {
  switch (sub_format) {
    case SubFormat::IeeeFloat:
      if (bits == 32) return SampleKind::F32;
      if (bits == 64) return SampleKind::F64;
      return unsupported_sample_format_error(bits);
    case SubFormat::Pcm:
      if (bits == 16) return SampleKind::I16;
      if (bits == 24) return SampleKind::I24;
      if (bits == 32) return SampleKind::I32;
      return unsupported_sample_format_error(bits);
    case SubFormat::Other:
      break;
  }
  return Error("unknown sample format");
}

std::size_t bytes_per_sample(SampleKind kind) {
  switch (kind) {
    case SampleKind::F32:
    case SampleKind::I32:
      return 4;
    case SampleKind::F64:
      return 8;
    case SampleKind::I16:
      return 2;
    case SampleKind::I24:
      return 3;
  }
  // Reached only for a value outside the enumeration, which is then treated as 4 bytes.
  return 4;
}

void convert_samples(SampleKind kind, std::span<const std::uint8_t> bytes, std::vector<float>& out) {
  out.clear();
  const std::size_t size = bytes_per_sample(kind);
  // Only whole samples are counted: 10 bytes of I24 give 3 samples and the tenth byte is ignored.
  const std::size_t count = bytes.size() / size;
  out.resize(count);
  const std::uint8_t* p = bytes.data();
  switch (kind) {
    case SampleKind::F32:
      // The guard keeps memcpy away from an empty buffer, and floats need no scaling.
      if (count > 0) std::memcpy(out.data(), p, count * 4);
      break;
    case SampleKind::F64:
      for (std::size_t i = 0; i < count; ++i) {
        double d;
        std::memcpy(&d, p + i * 8, 8);
        out[i] = static_cast<float>(d);
      }
      break;
    case SampleKind::I16:
      for (std::size_t i = 0; i < count; ++i) {
        // Reinterpreted as signed 16 bits and divided by 32768, so 0x8000 becomes -1.0 and 0x7FFF
        // lands just under 1.0.
        const auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes_le(p + i * 2, 2)));
        out[i] = static_cast<float>(v) / 32768.0f;
      }
      break;
    case SampleKind::I24:
      for (std::size_t i = 0; i < count; ++i) {
        // The three bytes go to the top of a 32-bit value, assembled unsigned so that no sign bit is shifted.
        const std::uint32_t u = bytes_le(p + i * 3, 3) << 8;
        // Shifting by 8 scales the 24-bit value up to 32 bits so the same INT_SCALE applies: bytes
        // 00 00 80 give 0x80000000, which is -1.0.
        out[i] = static_cast<float>(static_cast<std::int32_t>(u)) * INT_SCALE;
      }
      break;
    case SampleKind::I32:
      for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<float>(static_cast<std::int32_t>(bytes_le(p + i * 4, 4))) * INT_SCALE;
      }
      break;
  }
}

std::optional<std::uint32_t> parse_build_number(std::string_view text) {
  // White space means a space or a character from tab through carriage return. " +19041\n" gives
  // 19041, while "19041a", "-1" and "+" give none.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so v is below 2^32 before the next multiply and cannot wrap in 64
    // bits; "4294967296" is rejected.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::uint64_t silence_fill_frames(std::uint32_t rate, Duration elapsed) {
  if (elapsed < SILENCE_FILL_AFTER) return 0;
  // At 48000 Hz, 300 ms gives 48000 × 300000000 / 10^9 = 14400 frames. Five seconds are capped at
  // SILENCE_FILL_MAX and give 48000 frames.
  const Duration capped = std::min<Duration>(elapsed, SILENCE_FILL_MAX);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(capped).count();
  // rate × seconds, truncated; both fit easily in 64 bits (rate < 2^32, ns ≤ 10^9).
  return std::uint64_t{rate} * static_cast<std::uint64_t>(ns) / 1'000'000'000u;
}

ReopenOutcome reopen_loopback(LoopbackBackend& backend, const LoopbackTarget& target,
                              const std::atomic<bool>& stop, const Sleeper& sleep) {
  std::optional<Error> last;
  // Each attempt first waits REOPEN_STEPS × REOPEN_STEP (300 ms) in short steps, so a stop is
  // noticed within one step. All attempts together wait about 3 s.
  for (int attempt = 0; attempt < REOPEN_ATTEMPTS; ++attempt) {
    if (stop.load()) return ReopenStopped{};
    for (int step = 0; step < REOPEN_STEPS; ++step) {
      sleep(REOPEN_STEP);
      if (stop.load()) return ReopenStopped{};
    }
    auto client = backend.open(target);
    if (client) return std::move(client).value();
    last = client.error();
  }
  // Reached only after every attempt failed, so last holds the final attempt's error, which is
  // returned with this context.
  return std::move(*last).context("the audio device went away and none could be heard again");
}

namespace {

struct Opened {
  std::unique_ptr<LoopbackClient> client;
  LoopbackTarget target;
};

// The choice of the target, in its order; the last attempt's failure is the result.
Result<Opened> choose_and_open(LoopbackBackend& backend, const std::optional<CallAudioCall>& call) {
  // A build number that is missing or does not parse counts as recent enough, so process loopback
  // is still tried.
  const std::optional<std::string> build = backend.build_number();
  const std::optional<std::uint32_t> number = build ? parse_build_number(*build) : std::nullopt;
  // Below PROCESS_LOOPBACK_MIN_BUILD no process target is tried: the default speakers are the only
  // choice, and their failure is the result.
  if (number && *number < PROCESS_LOOPBACK_MIN_BUILD) {
    log_info(
        LOG_LOOPBACK,
        "Process loopback is not available on this Windows version, listening to the whole computer instead");
    auto client = backend.open(DefaultSpeakers{});
    if (!client) return client.error();
    return Opened{std::move(client).value(), DefaultSpeakers{}};
  }
  if (call) {
    auto client = backend.open(CallApp{call->pid});
    if (client) return Opened{std::move(client).value(), CallApp{call->pid}};
    log_warn(LOG_LOOPBACK, "Could not listen to {} alone ({}), listening to the whole computer instead",
             call->name, client.error());
  }
  // Reached when there is no call or when the call app could not be opened alone.
  auto others = backend.open(AllButThisApp{});
  if (others) return Opened{std::move(others).value(), AllButThisApp{}};
  log_info(LOG_LOOPBACK, "Process loopback is not available ({}), listening to the default speakers instead",
           others.error());
  auto speakers = backend.open(DefaultSpeakers{});
  if (!speakers) return speakers.error();
  return Opened{std::move(speakers).value(), DefaultSpeakers{}};
}

}  // namespace

std::optional<std::string> run_call_audio(StartReporter report, SampleSink sink,
                                          std::optional<CallAudioCall> call, const std::atomic<bool>& stop,
                                          CallAudioEnv env) {
  LoopbackBackend& backend = *env.backend;
  const Clock& clock = *env.clock;
  std::optional<std::string_view> call_name;
  if (call) call_name = call->name;

  // A set-up failure is reported once and the function returns none, since a failed start is not
  // an ending of its own.
  auto opened = choose_and_open(backend, call);
  if (!opened) {
    report(opened.error());
    sink = nullptr;
    return std::nullopt;
  }
  std::unique_ptr<LoopbackClient> client = std::move(opened->client);
  // The target is kept so that reopening asks for the same kind, and a call-app target is reopened
  // for the same process id.
  const LoopbackTarget target = opened->target;
  log_info(LOG_LOOPBACK, "Hearing {}", describe_loopback_target(target, call_name));
  report(Ok{});

  std::vector<std::uint8_t> bytes;
  std::vector<float> samples;
  // last_hand_over is when the sink last got samples, real or silent; last_speaker_check paces the
  // default-speaker comparison.
  Instant last_hand_over = clock.now();
  Instant last_speaker_check = last_hand_over;
  std::optional<Error> ended;

  // Replaces the client after its device went away or the default speakers changed; false ends the loop.
  auto reopen = [&]() {
    ReopenOutcome outcome = reopen_loopback(backend, target, stop, env.sleep);
    // The fresh client replaces the old one. Leftover bytes are dropped and the silence clock
    // restarts, so the reopen pause is not padded with silence.
    if (auto* fresh = std::get_if<std::unique_ptr<LoopbackClient>>(&outcome)) {
      client = std::move(*fresh);
      bytes.clear();
      last_hand_over = clock.now();
      return true;
    }
    // A stop request leaves ended empty, so the run returns none; only exhausted retries record an
    // error.
    if (auto* error = std::get_if<Error>(&outcome)) ended = std::move(*error);
    return false;
  };

  while (!stop.load()) {
    // When the wait fails, the loop sleeps for the same time before reading anyway, so it does not
    // spin.
    if (client->wait(LOOPBACK_WAIT) == LoopbackWait::Failed) env.sleep(LOOPBACK_WAIT);
    LoopbackRead read = client->read(LOOPBACK_MAX_PACKETS, bytes);
    if (!std::holds_alternative<ReadOk>(read)) {
      client->stop();
      // The client is stopped before either path. An invalidated device is retried, while any
      // other non-ok read is taken as ReadFailed and ends the run.
      if (std::holds_alternative<DeviceInvalidated>(read)) {
        log_info(LOG_LOOPBACK, "The audio device changed, hearing {} again",
                 describe_loopback_target(target, std::nullopt));
        if (!reopen()) break;
        continue;
      }
      ended = std::get<ReadFailed>(std::move(read)).error.context("the loopback stopped");
      break;
    }
    const Instant now = clock.now();
    const LoopbackFormat format = client->format();
    if (!bytes.empty()) {
      // Converted in the client's current format, which can differ from the previous client's
      // after a reopen.
      convert_samples(format.kind, bytes, samples);
      bytes.clear();
      sink(samples, format.rate, format.channels);
      last_hand_over = now;
    } else {
      // A clock reading earlier than the last hand-over counts as no elapsed time, so the
      // subtraction never goes negative.
      const Duration elapsed = now > last_hand_over ? now - last_hand_over : Duration::zero();
      const std::uint64_t frames = silence_fill_frames(format.rate, elapsed);
      if (frames > 0) {
        // Frames times channels zeros, interleaved: 14400 stereo frames give 28800 floats.
        samples.assign(static_cast<std::size_t>(frames) * format.channels, 0.0f);
        sink(samples, format.rate, format.channels);
        last_hand_over = now;
      }
    }
    // Only a default-speakers target follows device changes, and it checks at most once per
    // SPEAKER_CHECK_PERIOD.
    if (std::holds_alternative<DefaultSpeakers>(target) && now - last_speaker_check >= SPEAKER_CHECK_PERIOD) {
      last_speaker_check = now;
      const std::optional<std::string> current = client->default_speakers_id();
      const std::optional<std::string> opened_on = client->endpoint_id();
      // If either id is unknown the comparison is skipped; only two known, different ids lead to a
      // reopen onto the new default.
      if (current && opened_on && *current != *opened_on) {
        log_info(LOG_LOOPBACK, "The default speakers changed, listening to them");
        client->stop();
        if (!reopen()) break;
      }
    }
  }

  // On every way out of the loop the client is stopped and freed before the result is built.
  client->stop();
  client.reset();
  std::optional<std::string> why;
  if (ended) {
    why = fmt::format("Stopped hearing the call: {}", *ended);
    log_warn(LOG_LOOPBACK, "{}", *why);
  }
  // Destroying the closure releases its share of the AudioSink before the worker returns.
  sink = nullptr;
  return why;
}

Result<std::unique_ptr<CaptureHandle>> start_call_audio(std::shared_ptr<LoopbackBackend> backend,
                                                        std::optional<DetectedCall> call,
                                                        std::unique_ptr<AudioSink> sink) {
  std::optional<CallAudioCall> who;
  // Only the top process id and the display name reach the worker; with no call, the whole
  // computer is heard.
  if (call) who = CallAudioCall{call->pid, std::string(call_app_display_name(call->app))};
  // The worker owns what it uses: a worker left behind after a start time-out ends on its own later.
  std::shared_ptr<AudioSink> owned(std::move(sink));
  EndingCaptureWorker worker = [backend = std::move(backend), owned = std::move(owned), who = std::move(who)](
                                   Sender<StartReport> report, StopFlag stop) mutable {
    SampleSink to_sink = [sink = std::move(owned)](std::span<const float> samples, std::uint32_t rate,
                                                   std::uint16_t channels) {
      push_audio_samples(*sink, samples, rate, channels);
    };
    // backend.get() stays valid because the worker's closure owns the shared backend for the whole
    // run. The steady clock and a real thread sleep make up the live environment.
    CallAudioEnv env{backend.get(), &steady_clock(), [](Duration d) { std::this_thread::sleep_for(d); }};
    return run_call_audio(send_start_report(report), std::move(to_sink), std::move(who), *stop,
                          std::move(env));
  };
  return start_thread_capture("tarnix-call-audio", std::move(worker));
}

}  // namespace tarnix
