/*
 * Tests CaptureSession's rules for starting, stopping and reopening captures, using fakes that
 * count stops and play scripted outcomes on a manual clock. FakePlatform hands out FakeHandles
 * that add to stop counters it shares with them, and FakeMics builds a mic opener that records
 * when each attempt starts, advances the clock by a set duration and pops the next scripted
 * outcome. The fixture wires a session to queues of its own and calls handle on the test thread,
 * then drains events and end marks to check them. Retry timing is driven by moving the clock and
 * calling reopen_attempt by hand. The last test runs the same session on its capture thread, where
 * reaching the retry time alone brings about the reopen.
 */
#include <gtest/gtest.h>

#include <deque>

#include "capture/capture_thread.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/manual_clock.hpp"

namespace tarnix::testing {
namespace {

using namespace std::chrono_literals;

// A capture whose stops are counted (and which can be told to fail when stopped).
struct FakeHandle final : CaptureHandle {
  // A handle whose first stop, or destruction without a stop, adds one to a counter shared with
  // the platform.
  explicit FakeHandle(std::shared_ptr<int> stops, bool throw_on_stop = false)
      : stops_(std::move(stops)), throw_on_stop_(throw_on_stop) {}
  void stop() override {
    if (done_) return;
    done_ = true;
    // The count rises before the throw, so a failing stop still counts as a stop.
    ++*stops_;
    if (throw_on_stop_) throw std::runtime_error("stop failed");
  }
  // Destruction counts a handle never stopped, and never throws.
  ~FakeHandle() override {
    if (!done_) {
      done_ = true;
      ++*stops_;
    }
  }
  std::shared_ptr<int> stops_;
  bool throw_on_stop_;
  bool done_ = false;
};

struct FakePlatform final : DesktopPlatform {
  std::deque<Permissions> permissions;  // answers in turn; the last one repeats
  int settings_opened = 0;
  std::optional<Error> call_audio_error;
  bool call_audio_throws = false;
  bool call_audio_stop_throws = false;
  std::optional<Error> frames_error;
  int frames_started = 0;
  std::shared_ptr<int> call_audio_stops = std::make_shared<int>(0);
  std::shared_ptr<int> frames_stops = std::make_shared<int>(0);

  std::vector<DetectedCall> list_calls_now() override { return {}; }
  Permissions capture_permissions() override {
    // With no answers scripted, the platform reports default permissions.
    if (permissions.empty()) return {};
    Permissions p = permissions.front();
    if (permissions.size() > 1) permissions.pop_front();
    return p;
  }
  void open_mic_settings() override { ++settings_opened; }
  Result<std::unique_ptr<CaptureHandle>> start_call_audio(std::optional<DetectedCall>,
                                                          std::unique_ptr<AudioSink>) override {
    // Throws instead of returning an Error, for the tests of failures while handling.
    if (call_audio_throws) throw std::runtime_error("boom");
    if (call_audio_error) return *call_audio_error;
    return std::unique_ptr<CaptureHandle>(
        std::make_unique<FakeHandle>(call_audio_stops, call_audio_stop_throws));
  }
  Result<std::unique_ptr<CaptureHandle>> start_call_frames(DetectedCall, FrameCallback) override {
    // Counted before the error check, so a failed start still counts as an attempt.
    ++frames_started;
    if (frames_error) return *frames_error;
    return std::unique_ptr<CaptureHandle>(std::make_unique<FakeHandle>(frames_stops));
  }
};

// Opens "microphones" that are nothing but a stop channel the test can watch; each attempt can take time on
// the manual clock and fail.
struct FakeMics {
  ManualClock* clock = nullptr;
  std::deque<std::optional<Error>> outcomes;  // none: success; empty list: success
  Duration takes{};
  std::vector<Instant> started_at;
  std::optional<MicReporter> last_reporter;

  MicOpener opener() {
    return [this](std::unique_ptr<AudioSink>, MicReporter reporter) -> Result<MicHandle> {
      // The time is taken before the attempt's duration passes, so started_at holds when each
      // attempt began.
      started_at.push_back(clock->now());
      clock->advance(takes);
      std::optional<Error> outcome;
      if (!outcomes.empty()) {
        outcome = outcomes.front();
        outcomes.pop_front();
      }
      if (outcome) return *outcome;
      // Only a successful open keeps its reporter; tests call it to make the mic fail.
      last_reporter = std::move(reporter);
      return MicHandle();
    };
  }
};

const DetectedCall ZOOM{"zoom", "zoom", "Zoom Meeting", 42};

class CaptureSessionTest : public ::testing::Test {
 protected:
  CaptureSessionTest() {
    // The opener reads the clock through this pointer on each call, so it must be set before the
    // session opens a mic.
    mics.clock = &clock;
    auto commands = unbounded_channel<CaptureCommand>();
    auto audio = bounded_channel<AudioPacket>(AUDIO_QUEUE_CAPACITY);
    auto pictures = bounded_channel<ClientMessage>(PICTURE_QUEUE_CAPACITY);
    auto events = unbounded_channel<CoreEvent>();
    commands_rx = std::move(commands.receiver);
    audio_rx = std::move(audio.receiver);
    pictures_rx = std::move(pictures.receiver);
    events_rx = std::move(events.receiver);
    session.emplace(CaptureServices{platform, mics.opener(), &clock}, std::move(commands.sender),
                    std::move(audio.sender), std::move(pictures.sender), std::move(events.sender));
  }

  bool handle(CaptureCommand::Kind kind) { return session->handle(CaptureCommand{std::move(kind)}); }

  std::vector<CoreEvent::Kind> events() {
    std::vector<CoreEvent::Kind> out;
    while (auto r = events_rx.try_receive()) out.push_back(std::move(r.item->kind));
    return out;
  }
  // The number of end-mark pairs waiting on the two queues (and nothing else there).
  int end_marks() {
    int audio = 0, pings = 0;
    while (auto r = audio_rx.try_receive()) {
      EXPECT_TRUE(r.item->empty());
      ++audio;
    }
    while (auto r = pictures_rx.try_receive()) {
      EXPECT_TRUE(std::holds_alternative<ClientMessage::Ping>(r.item->kind));
      ++pings;
    }
    EXPECT_EQ(audio, pings);
    return audio;
  }

  ManualClock clock;
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  FakeMics mics;
  Receiver<CaptureCommand> commands_rx;
  Receiver<AudioPacket> audio_rx;
  Receiver<ClientMessage> pictures_rx;
  Receiver<CoreEvent> events_rx;
  std::optional<CaptureSession> session;
};

using Status = CoreEvent::CaptureStatus;
using Problem = CoreEvent::CaptureProblem;

void expect_status(const CoreEvent::Kind& e, Status want) {
  const auto* s = std::get_if<Status>(&e);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->session, want.session);
  EXPECT_EQ(s->mic, want.mic);
  EXPECT_EQ(s->system, want.system);
  EXPECT_EQ(s->screen, want.screen);
}

void expect_problem(const CoreEvent::Kind& e, std::uint64_t session, CaptureSource source,
                    const std::string& text) {
  const auto* p = std::get_if<Problem>(&e);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->session, session);
  EXPECT_EQ(p->source, source);
  EXPECT_EQ(p->message, text);
}

// A second StartListening stops every capture of the first and sends exactly one pair of end marks
// before the new status.
TEST_F(CaptureSessionTest, StartingAgainStopsTheOldCapturesWithOnePairOfEndMarks) {
  handle(CaptureCommand::StartListening{1, ZOOM, true});
  auto first = events();
  ASSERT_EQ(first.size(), 1u);
  // A start with a call and pictures asked for: session 1 with mic, system and screen all on.
  expect_status(first[0], {1, true, true, true});
  EXPECT_EQ(end_marks(), 0);

  handle(CaptureCommand::StartListening{2, std::nullopt, true});
  EXPECT_EQ(end_marks(), 1);
  EXPECT_EQ(*platform->call_audio_stops, 1);
  EXPECT_EQ(*platform->frames_stops, 1);
  auto second = events();
  ASSERT_EQ(second.size(), 1u);
  // The whole computer: no pictures, whatever was asked.
  expect_status(second[0], {2, true, true, false});
  // The second start has no call, so no picture capture is started for it.
  EXPECT_EQ(platform->frames_started, 1);
}

TEST_F(CaptureSessionTest, StoppingWhatNeverRanSendsNothing) {
  handle(CaptureCommand::StopListening{});
  // Quit's false return tells the loop to end; with nothing running, no end marks or events
  // follow.
  EXPECT_FALSE(handle(CaptureCommand::Quit{}));
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(end_marks(), 0);
}

TEST_F(CaptureSessionTest, CommandsOfAnotherSessionOrStateDoNothing) {
  handle(CaptureCommand::StartListening{5, ZOOM, false});
  events();
  // Session 5 is current, so these session 4 commands must leave no trace.
  handle(CaptureCommand::StartScreen{4, ZOOM});  // an older session
  handle(CaptureCommand::StopScreen{4});
  handle(CaptureCommand::MicFailed{4, "gone"});
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(platform->frames_started, 0);

  handle(CaptureCommand::StartScreen{5, ZOOM});
  handle(CaptureCommand::StartScreen{5, ZOOM});  // already running
  EXPECT_EQ(platform->frames_started, 1);
  auto e = events();
  // Only the first StartScreen for session 5 posts a status.
  ASSERT_EQ(e.size(), 1u);
  expect_status(e[0], {5, true, true, true});

  handle(CaptureCommand::StopScreen{5});
  handle(CaptureCommand::StopScreen{5});  // none running: the flag is cleared and told again
  e = events();
  ASSERT_EQ(e.size(), 2u);
  // The status after the second StopScreen still shows the screen off.
  expect_status(e[1], {5, true, true, false});

  handle(CaptureCommand::MicFailed{5, "gone"});
  handle(CaptureCommand::MicFailed{5, "gone again"});  // already reopening
  // Only the first failure posts its problem and status; the second finds a reopen already
  // pending.
  EXPECT_EQ(events().size(), 2u);                      // one problem, one status
}

// With both the call's audio and the mic failed, StartScreen starts no picture capture and posts
// nothing.
TEST_F(CaptureSessionTest, ScreenNeedsSomeAudioRunning) {
  platform->call_audio_error = Error("no call audio");
  mics.outcomes = {Error("there is no microphone")};
  handle(CaptureCommand::StartListening{1, ZOOM, false});
  events();
  handle(CaptureCommand::StartScreen{1, ZOOM});
  EXPECT_EQ(platform->frames_started, 0);
  EXPECT_TRUE(events().empty());
}

// Worked timeline from a failure at t: attempts start at t+2, t+7, t+12, t+17 and t+22 s, since
// each takes 3 s and the next is due 2 s after it ends; the first four log at Info, the fifth
// gives up with a problem.
TEST_F(CaptureSessionTest, AMicrophoneThatNeverComesBackIsTriedFiveTimesEachTwoSecondsAfterTheLast) {
  LogCapture log;
  handle(CaptureCommand::StartListening{3, ZOOM, false});
  events();
  // Outcomes are set after the start, so the first open succeeds and only the reopens fail.
  mics.outcomes.assign(5, Error("there is no microphone"));
  mics.takes = 3s;  // each attempt takes 3 s
  // Forgets the start's own open so started_at holds only reopen attempts.
  mics.started_at.clear();

  const Instant failed_at = clock.now();
  handle(CaptureCommand::MicFailed{
      3, "The requested audio device is not available. It may have been disconnected."});
  auto e = events();
  ASSERT_EQ(e.size(), 2u);
  expect_problem(e[0], 3, CaptureSource::Mic,
                 "The microphone stopped (The requested audio device is not available. It may have been "
                 "disconnected.); Velmora is trying to open it again.");
  // Mic off, system on, screen off under session 3 while the reopen waits.
  expect_status(e[1], {3, false, true, false});
  ASSERT_EQ(session->retry_time(), failed_at + 2s);

  for (int attempt = 1; attempt <= 5; ++attempt) {
    ASSERT_TRUE(session->retry_time().has_value()) << attempt;
    // Moves the clock exactly to the retry time before each attempt.
    clock.advance(*session->retry_time() - clock.now());
    session->reopen_attempt();
  }
  // After the fifth failure no retry is scheduled.
  EXPECT_FALSE(session->retry_time().has_value());
  ASSERT_EQ(mics.started_at.size(), 5u);
  EXPECT_EQ(mics.started_at[0], failed_at + 2s);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(mics.started_at[i] - mics.started_at[i - 1], 5s) << i;
  EXPECT_EQ(
      log.at(LogLevel::Info),
      std::vector<std::string>(4, "the microphone could not be opened again yet: there is no microphone"));
  e = events();
  ASSERT_EQ(e.size(), 1u);
  expect_problem(e[0], 3, CaptureSource::Mic,
                 "The microphone could not be opened again: there is no microphone");
}

// No outcomes are scripted, so the reopen succeeds and posts one status with the mic back on.
TEST_F(CaptureSessionTest, AReopenedMicrophoneIsToldByTheStatus) {
  handle(CaptureCommand::StartListening{3, std::nullopt, false});
  handle(CaptureCommand::MicFailed{3, "gone"});
  events();
  session->reopen_attempt();
  auto e = events();
  ASSERT_EQ(e.size(), 1u);
  expect_status(e[0], {3, true, true, false});
}

// Stopping listening while a reopen is pending clears the retry time.
TEST_F(CaptureSessionTest, StoppingDuringTheReopenWaitCancelsIt) {
  handle(CaptureCommand::StartListening{3, std::nullopt, false});
  handle(CaptureCommand::MicFailed{3, "gone"});
  ASSERT_TRUE(session->retry_time().has_value());
  handle(CaptureCommand::StopListening{});
  EXPECT_FALSE(session->retry_time().has_value());
}

// The reporter does not act on the session; it posts a MicFailed command carrying the session it
// was opened under, here 9.
TEST_F(CaptureSessionTest, TheMicrophonesReporterPostsItsFailureUnderItsSession) {
  handle(CaptureCommand::StartListening{9, std::nullopt, false});
  ASSERT_TRUE(mics.last_reporter.has_value());
  (*mics.last_reporter)("gone");
  auto r = commands_rx.try_receive();
  ASSERT_TRUE(r);
  const auto* failed = std::get_if<CaptureCommand::MicFailed>(&r.item->kind);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->session, 9u);
  EXPECT_EQ(failed->error, "gone");
}

// Answers are read as mic, screen, system audio: Denied adds a settings hint to that source's
// problem, NotApplicable leaves the plain error text, and the settings page opens once only when
// the mic answer is Undetermined or Denied.
TEST_F(CaptureSessionTest, PermissionsShapeTheProblems) {
  using P = PermissionState;
  struct Case {
    const char* what;
    std::deque<Permissions> answers;
    bool call_fails;
    bool frames_fail;
    int settings_opened;
    std::vector<std::pair<CaptureSource, std::string>> problems;
  };
  const std::string suffix = ". Allow Velmora in the system's settings (Privacy & Security \xE2\x80\xBA ";
  const Case cases[] = {
      {"undetermined: the page once, then granted",
       {{P::Undetermined, P::Granted, P::Granted}, {}},
       false,
       false,
       1,
       {}},
      {"microphone refused",
       {{P::Denied, P::NotApplicable, P::NotApplicable}},
       false,
       false,
       1,
       {{CaptureSource::Mic,
         "Velmora may not use the microphone" + suffix + "Microphone) and listen again."}}},
      {"system audio refused",
       {{P::Granted, P::Granted, P::Denied}},
       true,
       false,
       0,
       {{CaptureSource::CallAudio,
         "no loopback" + suffix + "Screen & System Audio Recording) and listen again."}}},
      {"screen refused",
       {{P::Granted, P::Denied, P::Granted}},
       false,
       true,
       0,
       {{CaptureSource::Screen, "no window" + suffix + "Screen Recording) and listen again."}}},
      {"nothing applies: plain texts",
       {{P::NotApplicable, P::NotApplicable, P::NotApplicable}},
       true,
       true,
       0,
       {{CaptureSource::CallAudio, "no loopback"}, {CaptureSource::Screen, "no window"}}},
  };
  for (const Case& c : cases) {
    auto p = std::make_shared<FakePlatform>();
    // Each case gets its own platform, so answers and errors do not carry over.
    p->permissions = c.answers;
    if (c.call_fails) p->call_audio_error = Error("no loopback");
    if (c.frames_fail) p->frames_error = Error("no window");
    auto events_ch = unbounded_channel<CoreEvent>();
    auto audio = bounded_channel<AudioPacket>(64);
    auto pictures = bounded_channel<ClientMessage>(2);
    {
      CaptureSession s(CaptureServices{p, mics.opener(), &clock}, unbounded_channel<CaptureCommand>().sender,
                       std::move(audio.sender), std::move(pictures.sender), std::move(events_ch.sender));
      s.handle(CaptureCommand{CaptureCommand::StartListening{1, ZOOM, true}});
    }
    EXPECT_EQ(p->settings_opened, c.settings_opened) << c.what;
    std::vector<std::pair<CaptureSource, std::string>> problems;
    while (auto r = events_ch.receiver.try_receive()) {
      if (auto* pr = std::get_if<Problem>(&r.item->kind)) problems.emplace_back(pr->source, pr->message);
    }
    EXPECT_EQ(problems, c.problems) << c.what;
  }
}

// An exception from starting the call's audio is reported once as a generic CallAudio problem,
// handle still returns true, and the status shows only the mic running.
TEST_F(CaptureSessionTest, AFailureWhileHandlingIsReportedOnceAndTheSessionGoesOn) {
  platform->call_audio_throws = true;
  EXPECT_TRUE(handle(CaptureCommand::StartListening{1, ZOOM, false}));
  auto e = events();
  ASSERT_EQ(e.size(), 2u);
  expect_problem(e[0], 1, CaptureSource::CallAudio,
                 "Something went wrong while capturing; try listening again.");
  expect_status(e[1], {1, true, false, false});
}

// When stopping session 1 throws while session 2 starts, the problem is posted under session 2 and
// its status shows nothing running.
TEST_F(CaptureSessionTest, AFailureBeforeTheNewSessionIsAdoptedIsToldUnderTheNewSession) {
  platform->call_audio_stop_throws = true;
  handle(CaptureCommand::StartListening{1, ZOOM, false});
  events();
  handle(CaptureCommand::StartListening{2, ZOOM, false});  // stopping session 1 fails
  auto e = events();
  ASSERT_EQ(e.size(), 2u);
  expect_problem(e[0], 2, CaptureSource::CallAudio,
                 "Something went wrong while capturing; try listening again.");
  expect_status(e[1], {2, false, false, false});
}

// Even when stopping on quit throws, handle returns false so the loop ends.
TEST_F(CaptureSessionTest, QuitEndsTheLoopEvenWhenItFails) {
  platform->call_audio_stop_throws = true;
  handle(CaptureCommand::StartListening{1, ZOOM, false});
  EXPECT_FALSE(handle(CaptureCommand::Quit{}));
}

// With queues of one slot, the end marks wait for room behind what is already queued, and closed
// queues make stopping return without waiting.
TEST_F(CaptureSessionTest, EndMarksWaitForRoomAndAClosedQueueDropsThemSilently) {
  auto audio = bounded_channel<AudioPacket>(1);
  auto pictures = bounded_channel<ClientMessage>(1);
  auto events_ch = unbounded_channel<CoreEvent>();
  CaptureSession s(CaptureServices{platform, mics.opener(), &clock},
                   unbounded_channel<CaptureCommand>().sender, audio.sender, std::move(pictures.sender),
                   std::move(events_ch.sender));
  s.handle(CaptureCommand{CaptureCommand::StartListening{1, std::nullopt, false}});
  // Fills the single audio slot so the end mark has to wait.
  ASSERT_EQ(audio.sender.try_send(AudioPacket{0, 1, 2}), TrySend::Sent);  // the queue is full now
  // The stop runs on another thread because it blocks until the audio queue has room.
  std::thread stopper([&] { s.handle(CaptureCommand{CaptureCommand::StopListening{}}); });
  // The consumer takes the packet that was ahead; the end mark follows it.
  auto first = audio.receiver.receive();
  EXPECT_EQ(first.item->size(), 3u);
  auto mark = audio.receiver.receive();
  EXPECT_TRUE(mark.item->empty());
  auto ping = pictures.receiver.receive();
  EXPECT_TRUE(std::holds_alternative<ClientMessage::Ping>(ping.item->kind));
  stopper.join();

  // Closed queues: the marks go nowhere and nothing waits.
  s.handle(CaptureCommand{CaptureCommand::StartListening{2, std::nullopt, false}});
  audio.receiver.close();
  pictures.receiver.close();
  // Both receivers are closed, so this stop must return rather than wait for room.
  s.handle(CaptureCommand{CaptureCommand::StopListening{}});
}

// On the capture thread, a mic failure reported through its reporter turns the mic off, and moving
// the manual clock to the 2 s retry time is enough to reopen it with no further command.
TEST(CaptureThreadLoop, ReopensWhenTheClockReachesTheRetryTime) {
  ManualClock clock;
  FakeMics mics;
  mics.clock = &clock;
  auto platform = std::make_shared<FakePlatform>();
  auto events = unbounded_channel<CoreEvent>();
  auto thread = start_capture_thread(CaptureServices{platform, mics.opener(), &clock},
                                     bounded_channel<AudioPacket>(64).sender,
                                     bounded_channel<ClientMessage>(2).sender, std::move(events.sender));
  ASSERT_TRUE(thread.ok());
  auto next_status = [&] {
    for (;;) {
      auto r = events.receiver.receive_for(10s);
      if (!r) return std::optional<Status>();
      // Skips events other than statuses, waiting up to 10 s each on the real clock.
      if (auto* s = std::get_if<Status>(&r.item->kind)) return std::optional<Status>(*s);
    }
  };
  send_capture_command(*thread, CaptureCommand{CaptureCommand::StartListening{1, std::nullopt, false}});
  ASSERT_TRUE(next_status().value().mic);
  (*mics.last_reporter)("gone");
  ASSERT_FALSE(next_status().value().mic);
  // 2 s is the retry delay after a failure, as in the timeline test above.
  clock.advance(2s);
  ASSERT_TRUE(next_status().value().mic);
  stop_capture_thread(*thread);
  // After stop_capture_thread the handle no longer holds a thread.
  EXPECT_FALSE(thread->thread.has_value());
}

}  // namespace
}  // namespace tarnix::testing
