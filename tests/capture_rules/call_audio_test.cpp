/*
 * Tests the call-audio worker against a scripted fake loopback, plus the helpers it uses to choose
 * a target, describe it, convert samples and fill silence. A World holds a manual clock, a queue
 * of read passes and open answers, and records every target opened, every hand-over, every report,
 * sleep and client stop. FakeBackend logs each target it opens and answers from open_ok.
 * FakeClient advances the clock by `step` on each wait and serves passes in order. Once the script
 * runs out it sets `stop`, which ends run_call_audio. Because sleeps also only move the clock,
 * each test runs at once and always the same way.
 */
#include "capture/call_audio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "core/overload.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"

namespace tarnix {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ManualClock;

// Gives each target a fixed label so tests can compare the opened targets as strings; a CallApp
// carries its pid, e.g. "CallApp 7".
std::string target_name(const LoopbackTarget& t) {
  return std::visit(Overload{[](const CallApp& c) { return "CallApp " + std::to_string(c.pid); },
                             [](const AllButThisApp&) { return std::string("AllButThisApp"); },
                             [](const DefaultSpeakers&) { return std::string("DefaultSpeakers"); }},
                    t);
}

// What one pass of a fake loopback gives: some bytes, or a failure.
struct Pass {
  std::vector<std::uint8_t> bytes;
  // When set, read first appends `bytes` and then returns this failure, so a test can see what
  // becomes of bytes held at the moment of a loss.
  std::optional<LoopbackRead> failure;
};

// A world of one worker: every wait moves the clock by `step`; the passes come from a script, and when it
// runs out the worker is stopped.
struct World {
  ManualClock clock;
  // Set by FakeClient when the passes run out, and passed to run_call_audio as its stop flag.
  std::atomic<bool> stop{false};
  // Each signalled wait moves the clock by this much, so seven passes at 100 ms put the worker at
  // t=700 ms.
  Duration step = 100ms;
  std::deque<Pass> passes;
  std::vector<std::string> opened;
  std::deque<bool> open_ok;  // answers to open(), in order; empty = success
  std::optional<std::string> build;
  std::optional<std::string> endpoint;
  // What default_speakers_id reports; the speaker-following test changes only when both this and
  // `endpoint` are set.
  std::optional<std::string> default_id;
  // Counts calls to the worker's sleep function; each call also advances the clock by the
  // requested time.
  int sleeps = 0;
  // Counts FakeClient::stop calls, to check that the worker stops its client.
  int stops = 0;
  std::vector<std::pair<std::size_t, std::uint32_t>> handed;  // values and rate of each hand-over
  std::vector<Status> reports;
  LoopbackFormat format = LOOPBACK_SAMPLE_RATE;
};

class FakeClient final : public LoopbackClient {
 public:
  explicit FakeClient(World& w) : w_(w) {}
  LoopbackFormat format() const override { return w_.format; }
  std::optional<std::string> endpoint_id() const override { return w_.endpoint; }
  // The wait checks the script before read does: with no passes left it raises stop and times out
  // without moving the clock, so the loop ends on its next check.
  LoopbackWait wait(std::chrono::milliseconds) override {
    if (w_.passes.empty()) {
      w_.stop = true;
      return LoopbackWait::Timeout;
    }
    w_.clock.advance(w_.step);
    return LoopbackWait::Signalled;
  }
  // Serves one scripted pass per call, in order; a failure is returned only after that pass's
  // bytes are appended.
  LoopbackRead read(std::size_t, std::vector<std::uint8_t>& bytes) override {
    if (w_.passes.empty()) {
      w_.stop = true;
      return ReadOk{};
    }
    Pass p = std::move(w_.passes.front());
    w_.passes.pop_front();
    bytes.insert(bytes.end(), p.bytes.begin(), p.bytes.end());
    if (p.failure) return std::move(*p.failure);
    return ReadOk{};
  }
  std::optional<std::string> default_speakers_id() override { return w_.default_id; }
  void stop() override { ++w_.stops; }

 private:
  World& w_;
};

class FakeBackend final : public LoopbackBackend {
 public:
  explicit FakeBackend(World& w) : w_(w) {}
  std::optional<std::string> build_number() override { return w_.build; }
  // Every call is logged before the answer is known, so refused opens still appear in `opened`; an
  // empty open_ok means success.
  Result<std::unique_ptr<LoopbackClient>> open(const LoopbackTarget& target) override {
    w_.opened.push_back(target_name(target));
    bool ok = true;
    if (!w_.open_ok.empty()) {
      ok = w_.open_ok.front();
      w_.open_ok.pop_front();
    }
    if (!ok) return Error("refused").context("could not open " + target_name(target));
    return std::unique_ptr<LoopbackClient>(std::make_unique<FakeClient>(w_));
  }

 private:
  World& w_;
};

// Wires the fakes into CallAudioEnv. The sink records only the number of values and the rate of
// each hand-over, and every report goes into w.reports.
void run(World& w, std::optional<CallAudioCall> call) {
  FakeBackend backend(w);
  CallAudioEnv env{&backend, &w.clock, [&w](Duration d) {
                     ++w.sleeps;
                     w.clock.advance(d);
                   }};
  run_call_audio([&w](Status s) { w.reports.push_back(std::move(s)); },
                 [&w](std::span<const float> v, std::uint32_t rate, std::uint16_t) {
                   w.handed.emplace_back(v.size(), rate);
                 },
                 std::move(call), w.stop, std::move(env));
}

// n zero-valued floats as raw bytes, 4 bytes each; floats(960) is 960 values, which the loop test
// counts as 480 two-channel frames.
std::vector<std::uint8_t> floats(std::size_t n) {
  return std::vector<std::uint8_t>(n * 4, 0);
}

TEST(CallAudioChoice, BuildNumberDecidesWhetherProcessLoopbackIsTried) {
  struct Case {
    std::optional<std::string> build;
    std::string first;
  };
  // Of these builds, only "19040" goes straight to the default speakers. Missing, empty, padded,
  // signed, malformed and overflowing builds all try the call app first.
  const Case cases[] = {
      {"19040", "DefaultSpeakers"}, {"19041", "CallApp 7"},      {"+19041", "CallApp 7"},
      {" 19041 ", "CallApp 7"},     {std::nullopt, "CallApp 7"}, {"", "CallApp 7"},
      {"19041a", "CallApp 7"},      {"-5", "CallApp 7"},         {"99999999999", "CallApp 7"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    World w;
    w.build = c.build;
    run(w, CallAudioCall{7, "Zoom"});
    // With no passes scripted, the first wait stops the worker, so exactly one open happens per
    // case.
    ASSERT_EQ(w.opened.size(), 1u) << c.build.value_or("(none)");
    EXPECT_EQ(w.opened[0], c.first) << c.build.value_or("(none)");
    EXPECT_EQ(log.contains("Process loopback is not available on this Windows version"),
              c.first == "DefaultSpeakers");
  }
}

TEST(CallAudioChoice, FallsBackInOrderAndReportsTheLastFailure) {
  {
    LogCapture log;
    World w;
    // The first open is refused and the second succeeds. The worker therefore reports success once
    // and logs a warning naming the refused target's error.
    w.open_ok = {false, true};
    run(w, CallAudioCall{7, "Zoom"});
    EXPECT_EQ(w.opened, (std::vector<std::string>{"CallApp 7", "AllButThisApp"}));
    ASSERT_EQ(w.reports.size(), 1u);
    EXPECT_TRUE(w.reports[0].ok());
    const auto said = log.said();
    ASSERT_GE(said.size(), 2u);
    EXPECT_EQ(
        said[0],
        "WARN Could not listen to Zoom alone (could not open CallApp 7: refused), listening to the whole "
        "computer instead");
    EXPECT_EQ(said[1], "INFO Hearing the whole computer but this app");
  }
  {
    LogCapture log;
    World w;
    // With no call, the chain starts at AllButThisApp, and there is no call app whose failure
    // could be warned about.
    run(w, std::nullopt);
    EXPECT_EQ(w.opened, (std::vector<std::string>{"AllButThisApp"}));
    EXPECT_FALSE(log.contains("Could not listen"));
  }
  {
    LogCapture log;
    World w;
    // All three targets are refused. The single report carries the last error (DefaultSpeakers),
    // and no sound is handed over.
    w.open_ok = {false, false, false};
    run(w, CallAudioCall{7, "Zoom"});
    EXPECT_EQ(w.opened, (std::vector<std::string>{"CallApp 7", "AllButThisApp", "DefaultSpeakers"}));
    ASSERT_EQ(w.reports.size(), 1u);
    ASSERT_FALSE(w.reports[0].ok());
    EXPECT_EQ(w.reports[0].error().to_string(), "could not open DefaultSpeakers: refused");
    EXPECT_TRUE(log.contains(
        "Process loopback is not available (could not open AllButThisApp: refused), listening to "
        "the default speakers instead"));
    EXPECT_TRUE(w.handed.empty());
  }
}

TEST(CallAudioChoice, DescribesTargets) {
  EXPECT_EQ(describe_loopback_target(CallApp{42}, "Zoom"), "Zoom alone (process 42 and its children)");
  EXPECT_EQ(describe_loopback_target(CallApp{42}, std::nullopt),
            "the call app alone (process 42 and its children)");
  EXPECT_EQ(describe_loopback_target(AllButThisApp{}, "Zoom"), "the whole computer but this app");
  EXPECT_EQ(describe_loopback_target(DefaultSpeakers{}, std::nullopt),
            "the whole computer through the default speakers");
}

TEST(SampleConversion, KindsByFormat) {
  struct Case {
    SubFormat sub;
    std::uint16_t bits;
    std::optional<SampleKind> kind;
    std::string error;
  };
  // Each case gives the sample kind or the exact error text expected from sample_kind_for for a
  // sub-format and bit depth.
  const Case cases[] = {
      {SubFormat::IeeeFloat, 32, SampleKind::F32, ""},
      {SubFormat::IeeeFloat, 64, SampleKind::F64, ""},
      {SubFormat::Pcm, 16, SampleKind::I16, ""},
      {SubFormat::Pcm, 24, SampleKind::I24, ""},
      // A 32-bit container with 24 valid bits is read by its container.
      {SubFormat::Pcm, 32, SampleKind::I32, ""},
      {SubFormat::Pcm, 8, std::nullopt, "unsupported sample format: 8 bits"},
      {SubFormat::IeeeFloat, 16, std::nullopt, "unsupported sample format: 16 bits"},
      {SubFormat::Other, 32, std::nullopt, "unknown sample format"},
  };
  for (const Case& c : cases) {
    const auto kind = sample_kind_for(c.sub, c.bits);
    if (c.kind) {
      ASSERT_TRUE(kind.ok()) << c.bits;
      EXPECT_EQ(kind.value(), *c.kind);
    } else {
      ASSERT_FALSE(kind.ok());
      EXPECT_EQ(kind.error().to_string(), c.error);
    }
  }
}

TEST(SampleConversion, ValuesAndTrailingPartialSample) {
  std::vector<float> out;
  // 24-bit: value / 2^23, the top byte's sign kept.
  convert_samples(SampleKind::I24,
                  std::vector<std::uint8_t>{0x00, 0x00, 0x40, 0xff, 0xff, 0xff, 0x00, 0x00, 0x80, 0x01}, out);
  // Ten bytes make three 3-byte samples, and the trailing 0x01 is dropped. Each call replaces
  // `out` rather than appending to it, as the sizes 3, 2, 1 below show.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_FLOAT_EQ(out[0], 0.5f);
  EXPECT_FLOAT_EQ(out[1], -1.0f / 8388608.0f);
  EXPECT_FLOAT_EQ(out[2], -1.0f);

  // 16-bit values are divided by 32768: 0x8000 gives -1, 0x7fff gives 32767/32768, and the odd
  // trailing byte is dropped.
  convert_samples(SampleKind::I16, std::vector<std::uint8_t>{0x00, 0x80, 0xff, 0x7f, 0x00}, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_FLOAT_EQ(out[0], -1.0f);
  EXPECT_FLOAT_EQ(out[1], 32767.0f / 32768.0f);

  // 0xc0000000 is -2^30, and divided by 2^31 that gives -0.5.
  convert_samples(SampleKind::I32, std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0xc0}, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FLOAT_EQ(out[0], -0.5f);

  const double d = 0.25;
  // Nine bytes hold one 8-byte double; the spare byte is ignored. Likewise ten bytes below hold
  // two floats.
  std::vector<std::uint8_t> b(9);
  std::memcpy(b.data(), &d, 8);
  convert_samples(SampleKind::F64, b, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FLOAT_EQ(out[0], 0.25f);

  const float f[2] = {0.5f, -0.75f};
  std::vector<std::uint8_t> fb(10);
  std::memcpy(fb.data(), f, 8);
  convert_samples(SampleKind::F32, fb, out);
  EXPECT_EQ(out, (std::vector<float>{0.5f, -0.75f}));
}

TEST(SilenceFill, FramesOwed) {
  // Nothing is owed before 250 ms. From then on the owed frames are rate × elapsed, capped at one
  // second. For example, 44100 × 0.333 = 14685.3 is truncated to 14685.
  EXPECT_EQ(silence_fill_frames(48000, 249ms), 0u);
  EXPECT_EQ(silence_fill_frames(48000, 250ms), 12000u);
  EXPECT_EQ(silence_fill_frames(48000, 500ms), 24000u);
  EXPECT_EQ(silence_fill_frames(48000, 5s), 48000u);
  EXPECT_EQ(silence_fill_frames(44100, 333ms), 14685u);
}

TEST(CallAudioLoop, HandsSoundOverAndSilenceAfterAQuarterSecond) {
  World w;
  w.passes.push_back({floats(960), {}});  // 480 frames
  for (int i = 0; i < 6; ++i) w.passes.push_back({});
  run(w, std::nullopt);
  // t=100: sound; 200, 300: nothing yet (100, 200 ms); 400: 300 ms of silence; 500, 600: nothing; 700: 300
  // ms.
  std::vector<std::pair<std::size_t, std::uint32_t>> expected{{960, 48000}, {28800, 48000}, {28800, 48000}};
  // 28800 values are 14400 two-channel frames, which is 300 ms at 48 kHz. The silence is handed as
  // one block once 250 ms have passed since the last sound.
  EXPECT_EQ(w.handed, expected);
}

TEST(CallAudioLoop, LongSilenceIsCappedAtOneSecond) {
  World w;
  w.step = 5s;
  w.passes.push_back({});
  run(w, std::nullopt);
  ASSERT_EQ(w.handed.size(), 1u);
  // A 5 s gap is capped at one second: 48000 frames × 2 channels = 96000 values.
  EXPECT_EQ(w.handed[0].first, 96000u);
}

TEST(CallAudioLoop, DeviceLossIsReopenedWithTheSameTarget) {
  LogCapture log;
  World w;
  w.passes.push_back({floats(3), DeviceInvalidated{Error("gone")}});
  w.passes.push_back({floats(2), {}});
  run(w, CallAudioCall{9, "Zoom"});
  EXPECT_EQ(w.opened, (std::vector<std::string>{"CallApp 9", "CallApp 9"}));
  // Each reopen attempt is preceded by a pause the worker takes as six sleep calls. Here one
  // successful reopen costs 6, and ten failed ones cost 60 below.
  EXPECT_EQ(w.sleeps, 6);
  // The bytes held at the loss are dropped; the new client's sound goes on.
  ASSERT_EQ(w.handed.size(), 1u);
  // The 12 bytes of the lost pass are not handed over; only the 2 values read after the reopen
  // are.
  EXPECT_EQ(w.handed[0].first, 2u);
  EXPECT_TRUE(log.contains(
      "The audio device changed, hearing the call app alone (process 9 and its children) again"));
  EXPECT_FALSE(log.contains("Stopped hearing"));
}

TEST(CallAudioLoop, GivesUpAfterTenFailedReopens) {
  LogCapture log;
  World w;
  w.passes.push_back({{}, DeviceInvalidated{Error("gone")}});
  w.open_ok = {true};
  for (int i = 0; i < 10; ++i) w.open_ok.push_back(false);
  run(w, std::nullopt);
  // The initial open plus ten refused reopens; the worker then gives up with the last open error
  // in its log line.
  EXPECT_EQ(w.opened.size(), 11u);
  EXPECT_EQ(w.sleeps, 60);
  EXPECT_TRUE(log.contains(
      "Stopped hearing the call: the audio device went away and none could be heard again: could "
      "not open AllButThisApp: refused"));
}

TEST(CallAudioLoop, OtherReadFailureEndsTheWorker) {
  LogCapture log;
  World w;
  w.passes.push_back({{}, ReadFailed{Error("broken")}});
  w.passes.push_back({floats(2), {}});
  run(w, std::nullopt);
  // A ReadFailed, unlike DeviceInvalidated, is not reopened. The worker ends, so the second pass
  // is never read.
  EXPECT_EQ(w.opened.size(), 1u);
  EXPECT_TRUE(w.handed.empty());
  EXPECT_TRUE(log.contains("Stopped hearing the call: the loopback stopped: broken"));
}

TEST(Reopen, StopDuringThePauseEndsQuietly) {
  World w;
  w.open_ok = {false};
  FakeBackend backend(w);
  int steps = 0;
  // The first attempt is refused. The stop flag is raised on the ninth sleep, which falls in the
  // second attempt's pause, so no second open happens and the outcome is ReopenStopped.
  auto outcome = reopen_loopback(backend, AllButThisApp{}, w.stop, [&](Duration) {
    if (++steps == 9) w.stop = true;  // in the second attempt's pause
  });
  EXPECT_TRUE(std::holds_alternative<ReopenStopped>(outcome));
  EXPECT_EQ(steps, 9);
  EXPECT_EQ(w.opened.size(), 1u);
}

TEST(CallAudioLoop, FollowsTheDefaultSpeakersOnlyWhenBothIdsAreKnown) {
  {
    LogCapture log;
    World w;
    w.build = "19000";
    w.endpoint = "spk";
    w.default_id = "spk2";
    // Build 19000 goes straight to DefaultSpeakers. After 20 passes of 100 ms (2 s) the ids "spk"
    // and "spk2" are compared; they differ, so the worker reopens.
    for (int i = 0; i < 25; ++i) w.passes.push_back({floats(2), {}});
    run(w, std::nullopt);
    // First check after 2 s of passes: a switch, with a reopen.
    EXPECT_EQ(w.opened, (std::vector<std::string>{"DefaultSpeakers", "DefaultSpeakers"}));
    EXPECT_TRUE(log.contains("The default speakers changed, listening to them"));
  }
  {
    World w;
    w.build = "19000";
    w.endpoint = std::nullopt;
    w.default_id = "spk2";
    // Fifty passes is 5 s, well past the first check, yet with one id unknown the worker never
    // reopens.
    for (int i = 0; i < 50; ++i) w.passes.push_back({floats(2), {}});
    run(w, std::nullopt);
    EXPECT_EQ(w.opened.size(), 1u);
  }
  {
    World w;
    w.build = "19000";
    w.endpoint = "spk";
    w.default_id = std::nullopt;
    for (int i = 0; i < 50; ++i) w.passes.push_back({floats(2), {}});
    run(w, std::nullopt);
    EXPECT_EQ(w.opened.size(), 1u);
  }
}

TEST(CallAudioLoop, StopIsQuietAndTheSinkIsDropped) {
  LogCapture log;
  World w;
  // The sink lambda below owns `alive`, so `watch` expires only once the worker has destroyed the
  // sink.
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  FakeBackend backend(w);
  CallAudioEnv env{&backend, &w.clock, [](Duration) {}};
  run_call_audio([](Status) {},
                 [alive = std::move(alive)](std::span<const float>, std::uint32_t, std::uint16_t) {},
                 std::nullopt, w.stop, std::move(env));
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(log.contains("Stopped hearing"));
  EXPECT_GE(w.stops, 1);
}

}  // namespace
}  // namespace tarnix
