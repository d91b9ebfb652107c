// The call's audio against a real sound server: which streams are heard, following new, moved and
// changed streams, and the end when the server goes away.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "capture/audio_sink.hpp"
#include "capture/call_audio.hpp"
#include "platform/linux/pulse_loopback.hpp"
#include "tests/capture_linux/session_support.hpp"
#include "tests/harness/harness.hpp"
#include "tests/support/log_capture.hpp"

namespace tarnix::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The packets of one capture, as 16 kHz samples, with the time each came.
class Listener {
 public:
  Listener() {
    auto [tx, rx] = bounded_channel<AudioPacket>(AUDIO_QUEUE_CAPACITY);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  std::unique_ptr<AudioSink> sink() { return new_audio_sink(AUDIO_KIND_CALL, tx_); }

  // Takes packets for `span`.
  void listen(std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      auto r = rx_.receive_for(20ms);
      if (!r) continue;
      const AudioPacket& p = *r.item;
      if (p.size() < 3) continue;
      EXPECT_EQ(p[0], AUDIO_KIND_CALL);
      const auto at = Clock::now();
      for (std::size_t i = 1; i + 1 < p.size(); i += 2) {
        const auto v = static_cast<std::int16_t>(p[i] | (p[i + 1] << 8));
        samples_.push_back(static_cast<float>(v) / 32768.0f);
        times_.push_back(at);
      }
    }
  }

  // The last `n` samples heard.
  std::vector<float> last(std::size_t n = 8000) const {
    const std::size_t from = samples_.size() > n ? samples_.size() - n : 0;
    return std::vector<float>(samples_.begin() + static_cast<std::ptrdiff_t>(from), samples_.end());
  }
  double energy(double hz, std::size_t n = 8000) const { return tone_power(last(n), hz); }

  // Listens until `hz` is heard (a null output of the test server starts its monitors late, and a loaded
  // machine later still), then `more`; false when it was never heard within `limit`. Heard means the
  // tone itself, not the noise floor: the helpers play at half scale (about 160000 in 1600 samples), while
  // gaps and mixing of a loud tone put a few hundred at every other frequency.
  bool listen_until_heard(double hz, std::chrono::milliseconds more,
                          std::chrono::milliseconds limit = 8000ms) {
    const auto end = Clock::now() + limit;
    while (energy(hz, 1600) < 10000.0) {
      if (Clock::now() >= end) return false;
      listen(100ms);
    }
    listen(more);
    return true;
  }
  std::size_t size() const { return samples_.size(); }
  // The energies of each 100 ms heard, to tell a dropout from a tone that was never there.
  std::string timeline() const {
    std::string out;
    for (std::size_t at = 0; at + 1600 <= samples_.size(); at += 1600) {
      const std::vector<float> w(samples_.begin() + static_cast<std::ptrdiff_t>(at),
                                 samples_.begin() + static_cast<std::ptrdiff_t>(at + 1600));
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(times_[at] - times_.front());
      out += fmt::format("{:6} ms: 440 {:10.0f}  660 {:10.0f}  1000 {:10.0f}\n", ms.count(),
                         tone_power(w, 440), tone_power(w, 660), tone_power(w, 1000));
    }
    return out;
  }
  void clear() {
    samples_.clear();
    times_.clear();
  }

  // How many of the last `windows` stretches of 100 ms hold `hz` at full strength (a helper's tone scores
  // about 160000 in one; a tone cut into pieces a few thousand).
  int full_windows(double hz, int windows = 5) const {
    int full = 0;
    for (int i = 1; i <= windows && static_cast<std::size_t>(i) * 1600 <= samples_.size(); ++i) {
      const auto end = samples_.end() - static_cast<std::ptrdiff_t>(i - 1) * 1600;
      if (tone_power(std::vector<float>(end - 1600, end), hz) > 100000.0) ++full;
    }
    return full;
  }

  // The highest energy of `hz` in any 100 ms heard.
  double loudest(double hz) const {
    double most = 0;
    for (std::size_t at = 0; at + 1600 <= samples_.size(); at += 800) {
      const std::vector<float> w(samples_.begin() + static_cast<std::ptrdiff_t>(at),
                                 samples_.begin() + static_cast<std::ptrdiff_t>(at + 1600));
      most = std::max(most, tone_power(w, hz));
    }
    return most;
  }

  // What was heard, 100 ms at a time, with repeats folded: "silence", a tone of `hz` alone (its frequency
  // as text), or "other".
  std::vector<std::string> heard_in_turn(const std::vector<double>& hz) const {
    std::vector<std::string> out;
    for (std::size_t at = 0; at + 1600 <= samples_.size(); at += 1600) {
      const std::vector<float> w(samples_.begin() + static_cast<std::ptrdiff_t>(at),
                                 samples_.begin() + static_cast<std::ptrdiff_t>(at + 1600));
      double squares = 0;
      for (const float v : w) squares += double{v} * v;
      std::string what = squares < 0.01 ? "silence" : "other";
      for (const double f : hz) {
        const double e = tone_power(w, f);
        const bool alone =
            std::all_of(hz.begin(), hz.end(), [&](double g) { return g == f || e > 100 * tone_power(w, g); });
        if (e > 10000 && alone) what = fmt::format("{}", f);
      }
      if (out.empty() || out.back() != what) out.push_back(what);
    }
    return out;
  }

  // When a tone of `hz` was first heard dominating a 100 ms window.
  std::optional<Clock::time_point> first_heard(double hz, double other_hz) const {
    for (std::size_t at = 0; at + 1600 <= samples_.size(); at += 800) {
      std::vector<float> w(samples_.begin() + static_cast<std::ptrdiff_t>(at),
                           samples_.begin() + static_cast<std::ptrdiff_t>(at + 1600));
      const double e = tone_power(w, hz);
      if (e > 1000 && e > 100 * tone_power(w, other_hz)) return times_[at];
    }
    return std::nullopt;
  }

 private:
  Sender<AudioPacket> tx_;
  Receiver<AudioPacket> rx_;
  std::vector<float> samples_;
  std::vector<Clock::time_point> times_;
};

DetectedCall zoom_call(pid_t pid) {
  return DetectedCall{"zoom", "zoom", std::nullopt, static_cast<std::uint32_t>(pid)};
}

// The sink-input index of the stream played by `pid`, once the server lists it.
std::optional<std::uint32_t> sink_input_of(pid_t pid) {
  std::optional<std::uint32_t> found;
  eventually([&] {
    const std::string text = Desktop::get().pactl({"list", "sink-inputs"});
    constexpr std::string_view HEAD = "Sink Input #";
    std::uint32_t current = 0;
    std::istringstream lines(text);
    std::string line;
    const std::string want = "application.process.id = \"" + std::to_string(pid) + "\"";
    while (std::getline(lines, line)) {
      if (line.rfind(HEAD, 0) == 0)
        current = static_cast<std::uint32_t>(std::stoul(line.substr(HEAD.size())));
      if (line.find(want) != std::string::npos) {
        found = current;
        return true;
      }
    }
    return false;
  });
  return found;
}

// Two streams of one call: their blocks often reach the capture on different turns of its loop, and each
// must still be heard whole, added in step (once, given out as they came, they chopped each other into
// noise).
TEST(CallAudio, HearsTheCallAppsTreeAndNotOtherApps) {
  LogCapture log;
  Desktop& desktop = Desktop::get();
  Process other = desktop.helper("other", {"--play", "1000"});
  Process zoom = desktop.helper("zoom", {"--play", "440", "--child", "zoom", "--play", "660"});
  Listener l;
  auto handle = start_call_audio(std::make_shared<PulseLoopback>(), zoom_call(zoom.pid()), l.sink());
  ASSERT_TRUE(handle.ok()) << handle.error().to_string();
  EXPECT_TRUE(l.listen_until_heard(660, 1000ms)) << "the child's stream";
  ASSERT_GE(l.size(), 8000u);
  // Both at full strength in every stretch of a half second. A busy machine can leave a helper without its
  // turn for a moment, so up to three half seconds are heard; tones cut into pieces fail nearly always.
  for (int tries = 1; tries < 3 && (l.full_windows(440) < 5 || l.full_windows(660) < 5); ++tries)
    l.listen(500ms);
  (*handle)->stop();
  EXPECT_EQ(l.full_windows(440), 5) << l.timeline();
  EXPECT_EQ(l.full_windows(660), 5) << "the child's stream\n" << l.timeline();
  EXPECT_GT(l.energy(440), 100 * l.energy(1000));
  EXPECT_GT(l.energy(660), 100 * l.energy(1000));
  EXPECT_TRUE(
      log.contains("Hearing Zoom alone (process " + std::to_string(zoom.pid()) + " and its children)"));
}

TEST(CallAudio, HearsAChildThatStartsPlayingLater) {
  Desktop& desktop = Desktop::get();
  SpawnOptions options;
  options.detached = true;
  options.wait_ready = true;
  // A parent that plays nothing and, after a while, starts a child that does.
  Process parent = spawn({"/bin/sh", "-c",
                          "echo ready; sleep 1.5; '" + helper_path("zoom") +
                              "' --play 440 >/dev/null & child=$!; trap 'kill $child' TERM; wait; wait"},
                         options);
  Listener l;
  auto handle = start_call_audio(std::make_shared<PulseLoopback>(), zoom_call(parent.pid()), l.sink());
  ASSERT_TRUE(handle.ok()) << handle.error().to_string();
  std::optional<Clock::time_point> appeared;
  const auto end = Clock::now() + 6s;
  while (Clock::now() < end && !appeared) {
    l.listen(50ms);
    if (desktop.pactl({"list", "sink-inputs"}).find("application.name = \"fakecall\"") != std::string::npos) {
      appeared = Clock::now();
    }
  }
  ASSERT_TRUE(appeared) << "the child did not play";
  l.listen(2000ms);
  (*handle)->stop();
  const auto heard = l.first_heard(440, 1000);
  ASSERT_TRUE(heard) << "the child's tone was not heard\n" << l.timeline();
  // About a second: the tap is made at the stream's first event; a null output of the test server adds
  // its first block, and a loaded machine more.
  EXPECT_LT(*heard - *appeared, 3000ms);
}

TEST(CallAudio, GoesOnWhenTheStreamMovesToAnotherOutput) {
  LogCapture log;
  Desktop& desktop = Desktop::get();
  Process zoom = desktop.helper("zoom", {"--play", "440"});
  const auto input = sink_input_of(zoom.pid());
  ASSERT_TRUE(input);
  Listener l;
  auto handle = start_call_audio(std::make_shared<PulseLoopback>(), zoom_call(zoom.pid()), l.sink());
  ASSERT_TRUE(handle.ok()) << handle.error().to_string();
  ASSERT_TRUE(l.listen_until_heard(440, 500ms));
  desktop.pactl({"move-sink-input", std::to_string(*input), "spk2"});
  l.clear();
  EXPECT_TRUE(l.listen_until_heard(440, 500ms)) << "nothing heard after the move";
  (*handle)->stop();
  EXPECT_FALSE(log.contains("Stopped hearing"));
  EXPECT_FALSE(log.contains("The audio device changed"));
}

TEST(CallAudio, WithoutACallHearsEveryoneButThisProgram) {
  Desktop& desktop = Desktop::get();
  Process zoom = desktop.helper("zoom", {"--play", "440"});
  // A child of the test process: one of this program's own sounds.
  Process own = desktop.helper("other", {"--play", "1000"}, /*detached=*/false);
  Listener l;
  auto handle = start_call_audio(std::make_shared<PulseLoopback>(), std::nullopt, l.sink());
  ASSERT_TRUE(handle.ok()) << handle.error().to_string();
  EXPECT_TRUE(l.listen_until_heard(440, 1000ms));
  (*handle)->stop();
  EXPECT_GT(l.energy(440), 1000.0);
  EXPECT_GT(l.energy(440), 100 * l.energy(1000));
}

// Whether `list` holds `wanted` in this order, with anything between.
bool in_order(const std::vector<std::string>& list, const std::vector<std::string>& wanted) {
  auto at = list.begin();
  for (const std::string& w : wanted) {
    at = std::find(at, list.end(), w);
    if (at == list.end()) return false;
    ++at;
  }
  return true;
}

// A meeting app ends its playback stream and makes a new one (joining, a device change, a notification
// sound): the call's audio falls silent and then carries the new stream. The tap of the ended stream must
// end with it: a sound server that moved it elsewhere (PipeWire's session manager links an orphaned one to
// the default microphone) would send the user's own voice as the call's, for the rest of the session.
// Heard for the call app alone and for everyone but this program.
class CallAudioStreamEnds : public ::testing::TestWithParam<bool> {};

TEST_P(CallAudioStreamEnds, GivesSilenceThenTheNewStreamAndNeverTheMicrophone) {
  const bool call_app = GetParam();
  Desktop& desktop = Desktop::get();
  const std::uint32_t mic = desktop.load_test_mic();
  // The microphone's voice, played by this program itself: never the call's, whichever way it is heard.
  Process voice = desktop.helper("fakecall", {"--play", "1000", "--sink", "micsink"}, /*detached=*/false);
  SpawnOptions options;
  options.detached = true;
  options.wait_ready = true;
  // The call app: a stream for 2 s, 1.5 s without one, then a new stream until the end.
  const std::string zoom = "'" + helper_path("zoom") + "'";
  Process app = spawn({"/bin/sh", "-c",
                       "trap 'kill $child 2>/dev/null; exit 0' TERM; echo ready; " + zoom +
                           " --play 440 --stay 2 >/dev/null & child=$!; wait $child; sleep 1.5 & child=$!; "
                           "wait $child; " +
                           zoom + " --play 660 >/dev/null & child=$!; wait $child"},
                      options);
  Listener l;
  auto handle = start_call_audio(std::make_shared<PulseLoopback>(),
                                 call_app ? std::optional(zoom_call(app.pid())) : std::nullopt, l.sink());
  ASSERT_TRUE(handle.ok()) << handle.error().to_string();
  EXPECT_TRUE(l.listen_until_heard(660, 1000ms, 10s)) << l.timeline();
  (*handle)->stop();
  app.stop();
  voice.stop();
  desktop.unload_module(mic);

  const std::vector<std::string> heard = l.heard_in_turn({440, 660, 1000});
  EXPECT_TRUE(in_order(heard, {"440", "silence", "660"})) << fmt::format("{}", fmt::join(heard, " "));
  // Not a trace of the microphone, not even mixed into the call's streams.
  EXPECT_LT(l.loudest(1000), 1000.0) << l.timeline();
}

INSTANTIATE_TEST_SUITE_P(CallAudio, CallAudioStreamEnds, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "TheCallApp" : "EveryoneButThisProgram");
});

// A system on which only the default speakers can be heard.
class SpeakersOnly final : public LoopbackBackend {
 public:
  std::optional<std::string> build_number() override { return "19000"; }
  Result<std::unique_ptr<LoopbackClient>> open(const LoopbackTarget& target) override {
    return real_.open(target);
  }

 private:
  PulseLoopback real_;
};

TEST(CallAudio, DefaultSpeakersFollowAChangeOfTheDefaultOutput) {
  LogCapture log;
  Desktop& desktop = Desktop::get();
  Process on_spk = desktop.helper("other", {"--play", "1000", "--sink", "spk"});
  Process on_spk2 = desktop.helper("zoom", {"--play", "440", "--sink", "spk2"});
  Listener l;
  auto handle = start_call_audio(std::make_shared<SpeakersOnly>(), std::nullopt, l.sink());
  ASSERT_TRUE(handle.ok()) << handle.error().to_string();
  // A null output renders in the long blocks its players asked for until a monitor asks for short ones:
  // the first sound of a monitor comes up to about 2 s late here.
  ASSERT_TRUE(l.listen_until_heard(1000, 500ms));
  EXPECT_GT(l.energy(1000, 4000), 100 * l.energy(440, 4000));
  desktop.set_default_sink("spk2");
  const auto changed = Clock::now();
  // The server moves the streams along with the default output (WirePlumber a moment after the change);
  // the other app ends, so that what is heard from now on can only come from the new default output.
  on_spk.stop();
  l.clear();
  l.listen(5000ms);
  (*handle)->stop();
  desktop.set_default_sink("spk");
  EXPECT_TRUE(log.contains("The default speakers changed, listening to them"));
  const auto heard = l.first_heard(440, 1000);
  ASSERT_TRUE(heard) << l.size() << " samples; 440: " << l.energy(440) << ", 1000: " << l.energy(1000) << "\n"
                     << l.timeline();
  // The check every 2 s, the 300 ms pause, and the null output's first block.
  EXPECT_LT(*heard - changed, 4500ms);
  EXPECT_GT(l.energy(440), 100 * l.energy(1000));
}

// A sound server of the test's own, of the desktop's kind, so that it can be ended mid-capture.
class OwnServer {
 public:
  OwnServer() {
    start();
    saved_ = std::getenv("PULSE_SERVER");
    setenv("PULSE_SERVER", server_.address().c_str(), 1);
  }
  ~OwnServer() { setenv("PULSE_SERVER", saved_.c_str(), 1); }
  void start() {
    const std::string dir = Desktop::get().dir();
    server_.start(Desktop::get().sound_server(), dir + "/own-sound", dir + "/own-run", {{"own", "Own"}});
  }
  void kill() { server_.stop(); }

 private:
  std::string saved_;
  SoundServer server_;
};

TEST(CallAudio, ASoundServerThatGoesAwayIsTriedTenTimesThenGivenUp) {
  LogCapture log;
  Listener l;
  OwnServer server;
  auto handle = start_call_audio(std::make_shared<PulseLoopback>(), std::nullopt, l.sink());
  ASSERT_TRUE(handle.ok()) << handle.error().to_string();
  l.listen(300ms);
  server.kill();
  const auto killed = Clock::now();
  ASSERT_TRUE(eventually([&] { return log.contains("Stopped hearing the call"); }, 15s));
  const auto gave_up = Clock::now();
  (*handle)->stop();
  EXPECT_TRUE(log.contains("The audio device changed, hearing the whole computer but this app again"));
  EXPECT_TRUE(log.contains(
      "Stopped hearing the call: the audio device went away and none could be heard again: could "
      "not hear the other apps: cannot connect to the sound server"));
  // Ten pauses of 300 ms, each followed by a refused connection.
  EXPECT_GT(gave_up - killed, 2800ms);
  EXPECT_LT(gave_up - killed, 10s);
}

TEST(CallAudio, ASoundServerBackInTimeIsHeardAgain) {
  LogCapture log;
  OwnServer server;
  Listener l;
  auto handle = start_call_audio(std::make_shared<PulseLoopback>(), std::nullopt, l.sink());
  ASSERT_TRUE(handle.ok()) << handle.error().to_string();
  l.listen(300ms);
  server.kill();
  server.start();
  Process zoom = Desktop::get().helper("zoom", {"--play", "440"});
  l.clear();
  EXPECT_TRUE(l.listen_until_heard(440, 500ms));
  (*handle)->stop();
  EXPECT_TRUE(log.contains("The audio device changed"));
  EXPECT_FALSE(log.contains("Stopped hearing"));
}

}  // namespace
}  // namespace tarnix::testing
