#include "platform/linux/pulse_loopback.hpp"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/proc_processes.hpp"
#include "platform/linux/pulse_query.hpp"
#include "platform/linux/pulse_sessions.hpp"
#include "platform/linux/stream_mixer.hpp"
#include "platform/linux/tap_retries.hpp"

namespace tarnix {
namespace {

using pulse::SteadyTime;
using std::chrono::milliseconds;

// Opening one loopback (connection, the first taps or the monitor stream) must leave room for the
// fallbacks inside the worker's start limit.
constexpr milliseconds OPEN_LIMIT{4000};
// A tap made while running that is not ready after this long is made again.
constexpr milliseconds TAP_READY_LIMIT{3000};
// A playback stream whose tap the server refused (or never made ready) is asked for again after this
// long, not at every pass: a stream that cannot be tapped would otherwise be asked for ten times a second.
constexpr milliseconds TAP_RETRY_DELAY{1000};
// The answer to the question for the default speakers.
constexpr milliseconds ANSWER_LIMIT{1000};
constexpr pa_usec_t FRAGMENT_USEC = 10'000;
constexpr pa_usec_t MAXLENGTH_USEC = 200'000;
// What a tap may hold between two reads: each pass mixes what every tap has, so only a stalled worker
// reaches it, and then the oldest sound goes.
constexpr std::size_t TAP_MAX_FRAMES = 48000;
// The same for the default speakers' monitor: a second of eight channels at 48 kHz.
constexpr std::size_t SPEAKERS_MAX_FLOATS = 48000 * 8;
// How far one tap may fall behind the others (a paused stream, an output that renders in long blocks)
// before its missing part is taken as silence.
constexpr std::size_t TAP_MAX_LAG_FRAMES = 48000 / 5;
constexpr std::size_t CHAIN_MAX = 64;

constexpr pa_sample_spec TAP_SPEC{PA_SAMPLE_FLOAT32LE, 48000, 2};

std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
  const auto line = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!line) return std::nullopt;
  const auto stat = parse_proc_stat(*line);
  if (!stat) return std::nullopt;
  return stat->parent;
}

bool process_exists(std::uint32_t pid) {
  return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

using pulse::Connection;

// The name of the server's default output, if it has one.
Result<std::optional<std::string>> default_sink(Connection& conn, SteadyTime deadline) {
  struct Answer {
    std::optional<std::string> name;
    bool done = false;
  } a;
  pa_operation* op = pa_context_get_server_info(
      conn.context(),
      [](pa_context*, const pa_server_info* i, void* data) {
        auto* a = static_cast<Answer*>(data);
        if (i && i->default_sink_name && *i->default_sink_name) a->name = i->default_sink_name;
        a->done = true;
      },
      &a);
  const Status s = conn.await(
      op, [&] { return a.done; }, deadline);
  if (!s) return s.error();
  return std::move(a.name);
}

void drop_stream(pa_stream*& s) {
  if (!s) return;
  pa_stream_set_state_callback(s, nullptr, nullptr);
  pa_stream_set_read_callback(s, nullptr, nullptr);
  pa_stream_set_moved_callback(s, nullptr, nullptr);
  if (pa_stream_get_state(s) == PA_STREAM_READY || pa_stream_get_state(s) == PA_STREAM_CREATING) {
    pa_stream_disconnect(s);
  }
  pa_stream_unref(s);
  s = nullptr;
}

// Hands what the stream has to `take(data, count)`, in values; a hole comes as null data (silence).
template <typename Take>
void take_stream_data(pa_stream* s, Take&& take) {
  for (;;) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
    take(static_cast<const float*>(data), bytes / sizeof(float));
    pa_stream_drop(s);
  }
}

// Appends what the stream has to `out` (holes as silence), keeping at most `cap` values.
void take_stream_data(pa_stream* s, std::vector<float>& out, std::size_t cap) {
  take_stream_data(s, [&](const float* data, std::size_t count) {
    const std::size_t at = out.size();
    out.resize(at + count);
    if (data) {
      std::memcpy(out.data() + at, data, count * sizeof(float));
    } else {
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), 0.0f);
    }
    if (out.size() > cap) out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(out.size() - cap));
  });
}

pa_buffer_attr record_attr(const pa_sample_spec& spec) {
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(pa_usec_to_bytes(MAXLENGTH_USEC, &spec));
  attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(FRAGMENT_USEC, &spec));
  return attr;
}

// A process loopback: one tap per matching playback stream, mixed.
class TapClient final : public LoopbackClient {
 public:
  using Filter = std::function<bool(std::optional<std::uint32_t> pid)>;

  explicit TapClient(Filter filter) : filter_(std::move(filter)) {}
  ~TapClient() override { stop(); }

  Status open() {
    const SteadyTime deadline = std::chrono::steady_clock::now() + OPEN_LIMIT;
    if (Status s = conn_.connect(deadline); !s) return s;
    pa_context* c = conn_.context();
    pa_context_set_subscribe_callback(c, &TapClient::on_event, this);
    bool subscribed = false;
    pa_operation* sub = pa_context_subscribe(
        c, PA_SUBSCRIPTION_MASK_SINK_INPUT,
        [](pa_context*, int success, void* data) { *static_cast<bool*>(data) = success != 0; }, &subscribed);
    if (Status s = conn_.await(
            sub, [&] { return subscribed; }, deadline);
        !s) {
      return s.error().context("cannot follow the playback streams");
    }
    bool listed = false;
    listing_ = &listed;
    pa_operation* list = pa_context_get_sink_input_info_list(c, &TapClient::on_list, this);
    const Status s = conn_.await(
        list, [&] { return listed; }, deadline);
    listing_ = nullptr;
    if (!s) return s.error().context("cannot list the playback streams");
    // The first taps must get ready in time; a tap whose stream ended meanwhile is no failure.
    const Status ready = conn_.run_until(
        [this] {
          return std::none_of(taps_.begin(), taps_.end(), [](const auto& t) {
            return t.second.stream && pa_stream_get_state(t.second.stream) == PA_STREAM_CREATING;
          });
        },
        deadline);
    if (!ready) return ready.error().context("a playback stream could not be tapped");
    return Ok{};
  }

  LoopbackFormat format() const override { return {TAP_SPEC.rate, TAP_SPEC.channels, SampleKind::F32, 8}; }
  std::optional<std::string> endpoint_id() const override { return std::nullopt; }
  std::optional<std::string> default_speakers_id() override { return std::nullopt; }

  LoopbackWait wait(milliseconds limit) override {
    if (!conn_.good()) return LoopbackWait::Signalled;  // read() tells
    return conn_.iterate(limit) ? LoopbackWait::Signalled : LoopbackWait::Failed;
  }

  LoopbackRead read(std::size_t, std::vector<std::uint8_t>& bytes) override {
    if (!conn_.good()) return DeviceInvalidated{conn_.failure("the sound server went away")};
    tend_taps();
    mix_.clear();
    if (mixer_.mix(mix_) == 0) return ReadOk{};
    const auto* p = reinterpret_cast<const std::uint8_t*>(mix_.data());
    bytes.insert(bytes.end(), p, p + mix_.size() * sizeof(float));
    return ReadOk{};
  }

  void stop() override {
    for (auto& [index, tap] : taps_) drop_stream(tap.stream);
    taps_.clear();
    retries_.clear();
    mixer_.clear();
  }

 private:
  struct Tap {
    pa_stream* stream = nullptr;
    StreamMixer::Id lane = 0;
    SteadyTime made;
    bool ready = false;  // it ran: an end after this is the server's (a move), not a refusal
    bool ended = false;  // no more of its sound is taken; dropped at the next pass
  };

  // Asks again for the playback stream `index`: it is tapped when it still matches and has no tap.
  void ask(std::uint32_t index) {
    if (!conn_.good()) return;
    if (pa_operation* op =
            pa_context_get_sink_input_info(conn_.context(), index, &TapClient::on_input, this)) {
      pa_operation_unref(op);
    }
  }

  // Drops taps that ended (or never got ready) and asks again for the playback streams whose turn has
  // come (a stream that ended is not found).
  void tend_taps() {
    const SteadyTime now = std::chrono::steady_clock::now();
    for (auto it = taps_.begin(); it != taps_.end();) {
      Tap& tap = it->second;
      const bool stale = tap.stream && pa_stream_get_state(tap.stream) == PA_STREAM_CREATING &&
                         now - tap.made > TAP_READY_LIMIT;
      if (tap.ended || stale) {
        drop_stream(tap.stream);
        mixer_.end(tap.lane);
        retries_.tap_ended(it->first, tap.ready, now);
        it = taps_.erase(it);
      } else {
        ++it;
      }
    }
    for (const std::uint32_t index : retries_.due(now)) ask(index);
  }

  void tap(std::uint32_t index) {
    const SteadyTime now = std::chrono::steady_clock::now();
    if (taps_.count(index) || retries_.waiting(index, now)) return;
    pa_stream* s = pa_stream_new(conn_.context(), "Call audio", &TAP_SPEC, nullptr);
    if (s && pa_stream_set_monitor_stream(s, index) < 0) {
      pa_stream_unref(s);
      s = nullptr;
    }
    if (!s) {
      retries_.tap_ended(index, false, now);
      return;
    }
    Tap& t = taps_[index];
    t.stream = s;
    t.lane = mixer_.add();
    t.made = now;
    pa_stream_set_state_callback(s, &TapClient::on_stream_state, this);
    pa_stream_set_read_callback(s, &TapClient::on_read, this);
    pa_stream_set_moved_callback(s, &TapClient::on_moved, this);
    const pa_buffer_attr attr = record_attr(TAP_SPEC);
    // No device: the server records from the monitor of the output the stream plays on. Pinned to that
    // one stream: when it ends, the tap fails instead of being moved elsewhere (PipeWire's session manager
    // would link it to the default microphone). A stream that moves to another output takes its tap along
    // on PipeWire; PulseAudio ends the tap, and it is made again.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(s, nullptr, &attr, flags) < 0) {
      drop_stream(t.stream);
      mixer_.end(t.lane);
      taps_.erase(index);
      retries_.tap_ended(index, false, now);
    }
  }

  // The tap of `s`, if it is one of ours.
  Tap* tap_of(pa_stream* s) {
    for (auto& [index, tap] : taps_) {
      if (tap.stream == s) return &tap;
    }
    return nullptr;
  }

  static void on_list(pa_context* c, const pa_sink_input_info* i, int eol, void* data) noexcept {
    auto* self = static_cast<TapClient*>(data);
    if (eol != 0) {
      if (self->listing_) *self->listing_ = true;
      return;
    }
    on_input(c, i, eol, data);
  }

  static void on_input(pa_context*, const pa_sink_input_info* i, int eol, void* data) noexcept {
    auto* self = static_cast<TapClient*>(data);
    if (eol != 0 || !i) return;
    try {
      const std::optional<std::uint32_t> pid =
          stream_owner_pid(pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID),
                           pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_BINARY));
      if (self->filter_(pid)) self->tap(i->index);
    } catch (...) {
      // Nothing may leave a C callback; a stream not tapped is asked for again at its next event.
    }
  }

  static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t index,
                       void* data) noexcept {
    auto* self = static_cast<TapClient*>(data);
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      // The stream ended: so does its tap, at once, whatever the server does with the tap itself. (PipeWire
      // gives a later stream the same number.)
      self->retries_.stream_ended(index);
      if (const auto it = self->taps_.find(index); it != self->taps_.end()) {
        drop_stream(it->second.stream);
        self->mixer_.end(it->second.lane);
        self->taps_.erase(it);
      }
      return;
    }
    // A new stream, or a change (a move, a new process property): ask what it is now.
    if (kind == PA_SUBSCRIPTION_EVENT_NEW || kind == PA_SUBSCRIPTION_EVENT_CHANGE) self->ask(index);
  }

  static void on_stream_state(pa_stream* s, void* data) noexcept {
    auto* self = static_cast<TapClient*>(data);
    Tap* tap = self->tap_of(s);
    if (!tap) return;
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_READY) tap->ready = true;
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) tap->ended = true;
  }

  // A tap is never moved by the program: one the server moved records something else than its stream
  // now (a pinned tap is not moved; this guards a server that moves it all the same). Nothing more of it
  // is taken; it is made again if its stream is still there.
  static void on_moved(pa_stream* s, void* data) noexcept {
    auto* self = static_cast<TapClient*>(data);
    if (Tap* tap = self->tap_of(s)) tap->ended = true;
  }

  static void on_read(pa_stream* s, std::size_t, void* data) noexcept {
    auto* self = static_cast<TapClient*>(data);
    try {
      Tap* tap = self->tap_of(s);
      if (!tap || tap->ended) return;
      take_stream_data(s, [self, tap](const float* data, std::size_t count) {
        self->mixer_.push(tap->lane, data, count);
      });
    } catch (...) {
    }
  }

  Filter filter_;
  Connection conn_;
  std::map<std::uint32_t, Tap> taps_;
  TapRetries retries_{TAP_RETRY_DELAY};
  StreamMixer mixer_{TAP_SPEC.channels, TAP_MAX_LAG_FRAMES, TAP_MAX_FRAMES};
  std::vector<float> mix_;
  bool* listing_ = nullptr;
};

// The default speakers: the default output's monitor, in the output's rate and channels.
class SpeakersClient final : public LoopbackClient {
 public:
  ~SpeakersClient() override { stop(); }

  Status open() {
    const SteadyTime deadline = std::chrono::steady_clock::now() + OPEN_LIMIT;
    if (Status s = conn_.connect(deadline); !s)
      return s.error().context("there are no speakers to listen to");
    auto name = default_sink(conn_, deadline);
    if (!name) return name.error().context("there are no speakers to listen to");
    if (!*name)
      return Error("the sound server has no default output").context("there are no speakers to listen to");
    sink_ = **name;

    struct Answer {
      std::optional<std::string> monitor;
      pa_sample_spec spec{};
      bool found = false;
      bool done = false;
    } a;
    pa_operation* op = pa_context_get_sink_info_by_name(
        conn_.context(), sink_.c_str(),
        [](pa_context*, const pa_sink_info* i, int eol, void* data) {
          auto* a = static_cast<Answer*>(data);
          if (eol != 0) {
            a->done = true;
            return;
          }
          if (!i) return;
          a->found = true;
          a->spec = i->sample_spec;
          if (i->monitor_source_name) a->monitor = i->monitor_source_name;
        },
        &a);
    if (Status s = conn_.await(
            op, [&] { return a.done; }, deadline);
        !s) {
      return s.error().context("could not read the speakers' format");
    }
    if (!a.found || !a.monitor) {
      return Error("the default output is gone").context("could not open the speakers");
    }
    spec_ = pa_sample_spec{PA_SAMPLE_FLOAT32LE, a.spec.rate, a.spec.channels};
    if (!pa_sample_spec_valid(&spec_)) {
      return Error(fmt::format("{} Hz, {} channels", a.spec.rate, a.spec.channels))
          .context("could not read the speakers' format");
    }

    stream_ = pa_stream_new(conn_.context(), "Call audio", &spec_, nullptr);
    if (!stream_) return conn_.failure("could not start the loopback");
    pa_stream_set_read_callback(stream_, &SpeakersClient::on_read, this);
    pa_stream_set_moved_callback(stream_, &SpeakersClient::on_moved, this);
    const pa_buffer_attr attr = record_attr(spec_);
    // Pinned to this output: when it goes, the device is gone (and the loopback is opened again on the
    // new default).
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, a.monitor->c_str(), &attr, flags) < 0) {
      return conn_.failure("could not start the loopback");
    }
    const Status ready = conn_.run_until(
        [this] {
          const pa_stream_state_t st = pa_stream_get_state(stream_);
          return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
        },
        deadline);
    if (!ready) return ready.error().context("could not start the loopback");
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return conn_.failure("could not start the loopback");
    }
    return Ok{};
  }

  LoopbackFormat format() const override {
    return {spec_.rate, spec_.channels, SampleKind::F32, static_cast<std::uint16_t>(4 * spec_.channels)};
  }
  std::optional<std::string> endpoint_id() const override { return sink_; }

  std::optional<std::string> default_speakers_id() override {
    if (!conn_.good()) return std::nullopt;
    auto name = default_sink(conn_, std::chrono::steady_clock::now() + ANSWER_LIMIT);
    if (!name) return std::nullopt;
    return *name;
  }

  LoopbackWait wait(milliseconds limit) override {
    if (!conn_.good()) return LoopbackWait::Signalled;
    return conn_.iterate(limit) ? LoopbackWait::Signalled : LoopbackWait::Failed;
  }

  LoopbackRead read(std::size_t, std::vector<std::uint8_t>& bytes) override {
    if (!conn_.good()) return DeviceInvalidated{conn_.failure("the sound server went away")};
    if (!stream_ || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
      return DeviceInvalidated{conn_.failure("the speakers went away")};
    }
    if (moved_) return DeviceInvalidated{Error("the speakers' sound was moved elsewhere")};
    if (!samples_.empty()) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(samples_.data());
      bytes.insert(bytes.end(), p, p + samples_.size() * sizeof(float));
      samples_.clear();
    }
    return ReadOk{};
  }

  void stop() override { drop_stream(stream_); }

 private:
  static void on_read(pa_stream* s, std::size_t, void* data) noexcept {
    auto* self = static_cast<SpeakersClient*>(data);
    if (self->moved_) return;
    try {
      take_stream_data(s, self->samples_, SPEAKERS_MAX_FLOATS);
    } catch (...) {
    }
  }

  // The monitor is pinned to its output; a server that moves it all the same would give the sound of
  // another device (a microphone, even): nothing more of it is taken, and the speakers are opened again.
  static void on_moved(pa_stream*, void* data) noexcept { static_cast<SpeakersClient*>(data)->moved_ = true; }

  Connection conn_;
  std::string sink_;
  pa_sample_spec spec_{PA_SAMPLE_FLOAT32LE, 48000, 2};
  pa_stream* stream_ = nullptr;
  std::vector<float> samples_;
  bool moved_ = false;
};

}  // namespace

bool process_descends_from(std::uint32_t pid, std::uint32_t ancestor) {
  std::uint32_t current = pid;
  for (std::size_t i = 0; i < CHAIN_MAX && current != 0; ++i) {
    if (current == ancestor) return true;
    const auto parent = parent_of(current);
    if (!parent || *parent == current) return false;
    current = *parent;
  }
  return false;
}

Result<std::unique_ptr<LoopbackClient>> PulseLoopback::open(const LoopbackTarget& target) {
  if (const auto* call = std::get_if<CallApp>(&target)) {
    const std::uint32_t root = call->pid;
    const std::string what = fmt::format("could not hear process {}", root);
    if (root == 0 || !process_exists(root)) return Error("the process is gone").context(what);
    auto client = std::make_unique<TapClient>(
        [root](std::optional<std::uint32_t> pid) { return pid && process_descends_from(*pid, root); });
    if (Status s = client->open(); !s) return s.error().context(what);
    return std::unique_ptr<LoopbackClient>(std::move(client));
  }
  if (std::holds_alternative<AllButThisApp>(target)) {
    const auto own = static_cast<std::uint32_t>(getpid());
    // A stream without a process id is someone else's: this program's own streams always carry it.
    auto client = std::make_unique<TapClient>(
        [own](std::optional<std::uint32_t> pid) { return !pid || !process_descends_from(*pid, own); });
    if (Status s = client->open(); !s) return s.error().context("could not hear the other apps");
    return std::unique_ptr<LoopbackClient>(std::move(client));
  }
  auto client = std::make_unique<SpeakersClient>();
  if (Status s = client->open(); !s) return s.error();
  return std::unique_ptr<LoopbackClient>(std::move(client));
}

}  // namespace tarnix
