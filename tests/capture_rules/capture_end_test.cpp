// Captures that end by themselves (the call's audio given up, the call window's pictures ended) tell the
// listen session, which drops that source, tells the problem and posts what still runs.
#include <gtest/gtest.h>

#include <deque>

#include "capture/call_audio.hpp"
#include "capture/call_window.hpp"
#include "capture/capture_thread.hpp"
#include "tests/support/manual_clock.hpp"

namespace tarnix::testing {
namespace {

using namespace std::chrono_literals;
using StatusEvent = CoreEvent::CaptureStatus;
using ProblemEvent = CoreEvent::CaptureProblem;

// Checks that CaptureEnd hands a reason to its reporter at most once, whether the end or the
// reporter comes first, and never once forget has been called, in either order.
TEST(CaptureEnd, IsToldOnceWhicheverComesFirstAndNeverAfterTheOwnerStops) {
  std::vector<std::string> told;
  auto reporter = [&](std::string why) { told.push_back(std::move(why)); };

  CaptureEnd before;  // the end comes before anyone asks
  // With no reporter yet, the reason is held rather than dropped.
  before.ended("gone early");
  EXPECT_TRUE(told.empty());
  // Registering the reporter hands over the held reason; the ended call after it adds nothing, so
  // told keeps only the first reason.
  before.when_ended(reporter);
  before.ended("gone twice");
  EXPECT_EQ(told, std::vector<std::string>{"gone early"});

  told.clear();
  CaptureEnd after;  // the owner asks first
  // Here the reporter is already waiting, so the end is passed on as soon as it comes.
  after.when_ended(reporter);
  EXPECT_TRUE(told.empty());
  after.ended("gone late");
  EXPECT_EQ(told, std::vector<std::string>{"gone late"});

  told.clear();
  CaptureEnd stopped;
  stopped.when_ended(reporter);
  // forget before the end: the later end reaches no one.
  stopped.forget();
  stopped.ended("gone while stopping");
  CaptureEnd stopped_first;
  stopped_first.ended("gone before the stop");
  // forget between the end and the reporter: the held reason is not handed to a reporter
  // registered afterwards.
  stopped_first.forget();
  stopped_first.when_ended(reporter);
  EXPECT_TRUE(told.empty());
}

// Runs real worker threads through start_thread_capture: a worker that returns a reason on its own
// gets it to the reporter through its handle, while one that returns only after stop() gets
// nothing told.
TEST(CaptureEnd, AWorkerThatEndsByItselfIsToldThroughItsHandleAndOneThatIsStoppedIsNot) {
  auto [told_tx, told_rx] = unbounded_channel<std::string>();
  // The reporter only sends into a channel, since it may run on the worker's thread; the test
  // thread waits on the receiving end.
  auto reporter = [tx = told_tx](std::string why) mutable { tx.send(std::move(why)); };

  // Ends right after its start, before the owner asks to be told.
  EndingCaptureWorker short_lived = [](Sender<StartReport> report, StopFlag) {
    report.send(CaptureStarted{});
    // The worker may be done before when_ended is called or after; either order must still deliver
    // this reason.
    return std::optional<std::string>("the device went away");
  };
  auto ended = start_thread_capture("tarnix-test-end", short_lived);
  ASSERT_TRUE(ended.ok());
  (*ended)->when_ended(reporter);
  // Waits on the real clock because the worker runs on its own thread; the ten seconds only bound
  // a hang.
  auto why = told_rx.receive_for(10s);
  ASSERT_TRUE(why);
  EXPECT_EQ(*why.item, "the device went away");
  (*ended)->stop();

  // Runs until stopped, and says it ended all the same.
  EndingCaptureWorker long_lived = [](Sender<StartReport> report, StopFlag stop) {
    report.send(CaptureStarted{});
    while (!stop->load()) std::this_thread::sleep_for(1ms);
    // A reason is returned here too, yet the test expects silence: an end that follows stop() is
    // not told.
    return std::optional<std::string>("stopped, not ended");
  };
  auto running = start_thread_capture("tarnix-test-run", long_lived);
  ASSERT_TRUE(running.ok());
  (*running)->when_ended(reporter);
  (*running)->stop();  // joins the worker
  // stop() has joined the worker, so any report it could make would already be queued and
  // try_receive need not wait.
  EXPECT_FALSE(told_rx.try_receive());
}

// A capture whose end the test brings about.
struct EndingHandle final : CaptureHandle {
  // A capture handle that counts its first stop into a counter shared with the platform and keeps
  // its reporter in a slot the test can fire later.
  explicit EndingHandle(std::shared_ptr<int> stops) : stops_(std::move(stops)) {}
  // Destruction stops the handle too, so a handle the session drops without stopping still counts
  // once.
  ~EndingHandle() override { stop(); }
  void stop() override {
    // done_ keeps repeated stops, including the one from the destructor, from counting twice.
    if (!done_) ++*stops_;
    done_ = true;
  }
  // The reporter goes into the shared slot, so it stays callable through the platform's lists
  // after the handle itself is gone.
  void when_ended(CaptureEndReporter reporter) override { *slot = std::move(reporter); }
  std::shared_ptr<int> stops_;
  std::shared_ptr<CaptureEndReporter> slot = std::make_shared<CaptureEndReporter>();
  bool done_ = false;
};

// A platform on which every capture starts, whose stops are counted per kind, and whose captures
// end only when a test calls a saved reporter.
struct EndingPlatform final : DesktopPlatform {
  std::shared_ptr<int> call_audio_stops = std::make_shared<int>(0);
  std::shared_ptr<int> frames_stops = std::make_shared<int>(0);
  std::vector<std::shared_ptr<CaptureEndReporter>> call_audio_ends;  // one per start, in order
  std::vector<std::shared_ptr<CaptureEndReporter>> frames_ends;

  std::vector<DetectedCall> list_calls_now() override { return {}; }
  Permissions capture_permissions() override {
    // Every permission is NotApplicable, so starting a capture here opens no settings page.
    return {PermissionState::NotApplicable, PermissionState::NotApplicable, PermissionState::NotApplicable};
  }
  void open_mic_settings() override {}
  Result<std::unique_ptr<CaptureHandle>> start_call_audio(std::optional<DetectedCall>,
                                                          std::unique_ptr<AudioSink>) override {
    // Each start makes a new handle and appends its slot, so index 0 is the first start, 1 the
    // second, and so on.
    auto h = std::make_unique<EndingHandle>(call_audio_stops);
    call_audio_ends.push_back(h->slot);
    return std::unique_ptr<CaptureHandle>(std::move(h));
  }
  Result<std::unique_ptr<CaptureHandle>> start_call_frames(DetectedCall, FrameCallback) override {
    auto h = std::make_unique<EndingHandle>(frames_stops);
    frames_ends.push_back(h->slot);
    return std::unique_ptr<CaptureHandle>(std::move(h));
  }
};

const DetectedCall ZOOM{"zoom", "zoom", "Zoom Meeting", 42};

// A fixture that runs a CaptureSession on the caller's thread, with its commands, audio, pictures
// and events queues held by the test so each can be drained by hand.
class EndedCaptureTest : public ::testing::Test {
 protected:
  EndedCaptureTest() { reset(); }

  // A new session on a new platform, with queues of its own.
  void reset() {
    // The old session goes first, so its captures stop before the platform and queues are swapped
    // for new ones.
    session.reset();
    platform = std::make_shared<EndingPlatform>();
    auto commands = unbounded_channel<CaptureCommand>();
    auto audio = bounded_channel<AudioPacket>(AUDIO_QUEUE_CAPACITY);
    auto pictures = bounded_channel<ClientMessage>(PICTURE_QUEUE_CAPACITY);
    auto events = unbounded_channel<CoreEvent>();
    commands_rx = std::move(commands.receiver);
    audio_rx = std::move(audio.receiver);
    pictures_rx = std::move(pictures.receiver);
    events_rx = std::move(events.receiver);
    // The mic opener fails while mic_fails is set and otherwise returns an empty handle.
    MicOpener mics = [this](std::unique_ptr<AudioSink>, MicReporter) -> Result<MicHandle> {
      if (mic_fails) return Error("there is no microphone");
      return MicHandle();
    };
    session.emplace(CaptureServices{platform, mics, &clock}, std::move(commands.sender),
                    std::move(audio.sender), std::move(pictures.sender), std::move(events.sender));
  }

  void handle(CaptureCommand::Kind kind) { session->handle(CaptureCommand{std::move(kind)}); }
  // Hands the session every command its captures' reporters posted; how many there were.
  int deliver() {
    // Capture reporters only post commands; nothing reaches the session until this loop hands them
    // over, which lets tests check the state before and after.
    int n = 0;
    while (auto r = commands_rx.try_receive()) {
      session->handle(std::move(*r.item));
      ++n;
    }
    return n;
  }
  std::vector<CoreEvent::Kind> events() {
    std::vector<CoreEvent::Kind> out;
    while (auto r = events_rx.try_receive()) out.push_back(std::move(r.item->kind));
    return out;
  }
  int end_marks() {
    // An end mark on the audio queue is an empty packet; other packets are not counted, and the
    // pictures queue is emptied without counting.
    int marks = 0;
    while (auto r = audio_rx.try_receive()) marks += r.item->empty() ? 1 : 0;
    while (pictures_rx.try_receive()) {
    }
    return marks;
  }

  ManualClock clock;
  std::shared_ptr<EndingPlatform> platform;
  bool mic_fails = false;
  Receiver<CaptureCommand> commands_rx;
  Receiver<AudioPacket> audio_rx;
  Receiver<ClientMessage> pictures_rx;
  Receiver<CoreEvent> events_rx;
  std::optional<CaptureSession> session;
};

// Compares the four status fields as one tuple so a mismatch shows all of them together.
void expect_status(const CoreEvent::Kind& e, StatusEvent want) {
  const auto* s = std::get_if<StatusEvent>(&e);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(std::tuple(s->session, s->mic, s->system, s->screen),
            std::tuple(want.session, want.mic, want.system, want.screen));
}

void expect_problem(const CoreEvent::Kind& e, std::uint64_t session, CaptureSource source,
                    const std::string& text) {
  const auto* p = std::get_if<ProblemEvent>(&e);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::tuple(p->session, p->source, p->message), std::tuple(session, source, text));
}

// For each source, firing its reporter stops nothing by itself; the one posted command then yields
// a problem carrying the given reason, a status with that source off, and exactly one stop of that
// source's handle.
TEST_F(EndedCaptureTest, EachSourceThatEndsIsDroppedToldAndTheRestPosted) {
  const std::string audio_gone =
      "Stopped hearing the call: the audio device went away and none could be heard again: could not hear "
      "the other apps: cannot connect to the sound server: Connection refused";
  struct Case {
    const char* what;
    CaptureSource source;
    std::string why;
    StatusEvent after;
    int call_audio_stops;
    int frames_stops;
  };
  // Status fields run session, mic, system, screen: losing the call's audio leaves {1, true,
  // false, true}, losing the window leaves {1, true, true, false}.
  const Case cases[] = {
      {"the call's audio", CaptureSource::CallAudio, audio_gone, {1, true, false, true}, 1, 0},
      {"the window's pictures",
       CaptureSource::Screen,
       "The call's window closed",
       {1, true, true, false},
       0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh session, platform and queues per case, so stop counts and reporter lists start
    // empty.
    reset();
    handle(CaptureCommand::StartListening{1, ZOOM, true});
    // Drops the status of the start so only what the end causes remains.
    events();
    auto& end = c.source == CaptureSource::CallAudio ? platform->call_audio_ends : platform->frames_ends;
    ASSERT_EQ(end.size(), 1u);
    ASSERT_TRUE(*end[0]) << "the session did not ask to be told";
    (*end[0])(c.why);  // on the capture's own thread, in the program
    // Checks that the reporter did no stopping itself.
    EXPECT_EQ(*platform->call_audio_stops + *platform->frames_stops, 0) << "stopped before the thread knew";
    ASSERT_EQ(deliver(), 1);
    auto e = events();
    ASSERT_EQ(e.size(), 2u);
    expect_problem(e[0], 1, c.source, c.why);
    expect_status(e[1], c.after);
    EXPECT_EQ(*platform->call_audio_stops, c.call_audio_stops);
    EXPECT_EQ(*platform->frames_stops, c.frames_stops);
  }
}

TEST_F(EndedCaptureTest, AnEndOfAnEarlierCaptureOrSessionIsDropped) {
  handle(CaptureCommand::StartListening{1, ZOOM, true});
  // Stopping and starting the screen again leaves two frames reporters; the first belongs to a
  // capture already stopped.
  handle(CaptureCommand::StopScreen{1});
  handle(CaptureCommand::StartScreen{1, ZOOM});
  events();
  ASSERT_EQ(platform->frames_ends.size(), 2u);
  (*platform->frames_ends[0])("The call's window closed");  // the first screen, stopped already
  EXPECT_EQ(deliver(), 1);
  // The stale end arrives as a command, but the session finds no running capture it belongs to and
  // posts nothing.
  EXPECT_TRUE(events().empty());
  // The one frames stop came from StopScreen, not from the stale end.
  EXPECT_EQ(*platform->frames_stops, 1);

  // Starting session 2 stops session 1's captures, so session 1's call-audio reporter is now
  // stale.
  handle(CaptureCommand::StartListening{2, ZOOM, true});
  events();
  (*platform->call_audio_ends[0])("Stopped hearing the call: gone");  // session 1's
  EXPECT_EQ(deliver(), 1);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(*platform->call_audio_stops, 1);  // by the new start only

  // The same end told twice: the second finds nothing to drop.
  (*platform->call_audio_ends[1])("Stopped hearing the call: gone");
  (*platform->call_audio_ends[1])("Stopped hearing the call: gone");
  // Both ends are posted as commands, yet only the first finds a capture to drop.
  EXPECT_EQ(deliver(), 2);
  EXPECT_EQ(events().size(), 2u);  // one problem, one status
}

TEST_F(EndedCaptureTest, WhenNothingIsLeftTheStatusSaysSoAndStoppingStillClearsWhatWasSent) {
  // With the mic failing and no call, the call's audio is the only source running.
  mic_fails = true;
  handle(CaptureCommand::StartListening{3, std::nullopt, false});
  events();
  (*platform->call_audio_ends[0])("Stopped hearing the call: gone");
  deliver();
  auto e = events();
  ASSERT_EQ(e.size(), 2u);
  // Nothing is left, so all three flags are false under session 3.
  expect_status(e[1], {3, false, false, false});
  // The core stops listening now; the packets the call's audio sent may still wait at the connection.
  handle(CaptureCommand::StopListening{});
  // Stopping still sends one end mark after the source ended by itself, so the consumer can clear
  // what that source sent.
  EXPECT_EQ(end_marks(), 1);
  handle(CaptureCommand::StopListening{});
  // A second stop with nothing started sends no further mark.
  EXPECT_EQ(end_marks(), 0);
}

// The same end, fired while the session runs on its capture thread, comes back as a problem
// followed by a status, with no delivery by the test.
TEST(EndedCaptureThread, TheEndReachesTheThreadThroughItsOwnQueue) {
  ManualClock clock;
  auto platform = std::make_shared<EndingPlatform>();
  auto events = unbounded_channel<CoreEvent>();
  MicOpener mics = [](std::unique_ptr<AudioSink>, MicReporter) -> Result<MicHandle> { return MicHandle(); };
  auto thread =
      start_capture_thread(CaptureServices{platform, mics, &clock}, bounded_channel<AudioPacket>(64).sender,
                           bounded_channel<ClientMessage>(2).sender, std::move(events.sender));
  ASSERT_TRUE(thread.ok());
  send_capture_command(*thread, CaptureCommand{CaptureCommand::StartListening{4, std::nullopt, false}});
  auto first = events.receiver.receive_for(10s);
  ASSERT_TRUE(first);
  // The start without a call: mic and system on, screen off.
  expect_status(first.item->kind, {4, true, true, false});
  (*platform->call_audio_ends.at(0))("Stopped hearing the call: gone");
  auto problem = events.receiver.receive_for(10s);
  ASSERT_TRUE(problem);
  expect_problem(problem.item->kind, 4, CaptureSource::CallAudio, "Stopped hearing the call: gone");
  auto status = events.receiver.receive_for(10s);
  ASSERT_TRUE(status);
  expect_status(status.item->kind, {4, true, false, false});
  stop_capture_thread(*thread);
}

// The workers say why they ended by themselves, and nothing when they were stopped.
class GoneClient final : public LoopbackClient {
 public:
  LoopbackFormat format() const override { return LOOPBACK_SAMPLE_RATE; }
  std::optional<std::string> endpoint_id() const override { return std::nullopt; }
  LoopbackWait wait(std::chrono::milliseconds) override { return LoopbackWait::Signalled; }
  LoopbackRead read(std::size_t, std::vector<std::uint8_t>&) override {
    return DeviceInvalidated{Error("the sound server went away")};
  }
  std::optional<std::string> default_speakers_id() override { return std::nullopt; }
  void stop() override {}
};

class OnceBackend final : public LoopbackBackend {
 public:
  std::optional<std::string> build_number() override { return std::nullopt; }
  Result<std::unique_ptr<LoopbackClient>> open(const LoopbackTarget&) override {
    // Only the first open succeeds; later opens fail with a context, which the worker's message
    // shows as "cannot connect to the sound server: Connection refused".
    if (opened_++ > 0) return Error("Connection refused").context("cannot connect to the sound server");
    return std::unique_ptr<LoopbackClient>(std::make_unique<GoneClient>());
  }

 private:
  int opened_ = 0;
};

// The first run loses its device, fails to open another and returns the message it gave up with;
// the second run sets stop inside its sleep and returns no reason.
TEST(EndedWorkers, TheCallAudioWorkerGivesBackWhatItLoggedWhenItGaveUp) {
  ManualClock clock;
  OnceBackend backend;
  std::atomic<bool> stop{false};
  const auto why =
      run_call_audio([](Status) {}, [](std::span<const float>, std::uint32_t, std::uint16_t) {}, std::nullopt,
                     stop, CallAudioEnv{&backend, &clock, [&](Duration d) { clock.advance(d); }});
  EXPECT_EQ(why,
            "Stopped hearing the call: the audio device went away and none could be heard again: "
            "cannot connect to the sound server: Connection refused");

  OnceBackend second;
  const auto stopped =
      run_call_audio([](Status) {}, [](std::span<const float>, std::uint32_t, std::uint16_t) {}, std::nullopt,
                     stop, CallAudioEnv{&second, &clock, [&](Duration d) {
                                          clock.advance(d);
                                          // The stop is set inside the sleep, so it comes while
                                          // the worker is waiting.
                                          stop = true;  // stopped while reopening
                                        }});
  EXPECT_EQ(stopped, std::nullopt);
}

// A window that exists unless told otherwise and whose every poll fails with an error.
struct ScriptedWindow final : WindowCapture {
  bool gone = false;
  bool exists() override { return !gone; }
  bool minimized() override { return false; }
  bool visible() override { return true; }
  FramePoll poll_newest() override { return FramePoll{false, Error("the X server did not answer in time")}; }
  void release_held() override {}
  Result<MappedPicture> take() override { return Error("nothing held"); }
};

struct ScriptedSource final : WindowCaptureSource {
  bool gone = false;
  Result<std::unique_ptr<WindowCapture>> open(WindowHandle) override {
    auto w = std::make_unique<ScriptedWindow>();
    w->gone = gone;
    return std::unique_ptr<WindowCapture>(std::move(w));
  }
};

// A failing poll ends the run with a message naming the app's window, a window that is gone ends
// it with the closed message, and a stop already set returns no reason.
TEST(EndedWorkers, TheFramesWorkerGivesBackWhatItLoggedWhenItEnded) {
  ManualClock clock;
  std::atomic<bool> stop{false};
  FramesEnv env{&clock, [&](Duration d) { clock.advance(d); }};
  ScriptedSource failing;
  EXPECT_EQ(run_call_frames([](Status) {}, [](Frame) {}, "Zoom", failing, 7, stop, env),
            "Stopped seeing Zoom's window: the X server did not answer in time");
  ScriptedSource closed;
  closed.gone = true;
  EXPECT_EQ(run_call_frames([](Status) {}, [](Frame) {}, "Zoom", closed, 7, stop, env),
            "The call's window closed");
  // The stop is set before the run starts, so the worker returns nothing even though its window
  // would fail.
  stop = true;
  EXPECT_EQ(run_call_frames([](Status) {}, [](Frame) {}, "Zoom", failing, 7, stop, env), std::nullopt);
}

}  // namespace
}  // namespace tarnix::testing
