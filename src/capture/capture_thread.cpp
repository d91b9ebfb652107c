/*
 * Runs the listen session on the thread "tarnix-capture". One unbounded queue carries the app's
 * commands and those that the session's own microphone and end reporters post back, and
 * CaptureSession handles them one at a time. StartListening stops whatever ran, then opens the
 * microphone, the call's audio and, when asked, the screen; each failure goes out as a
 * CaptureProblem and the result as a CaptureStatus. Later reports are matched by session and
 * capture number, so stale ones drop. A stopped microphone is reopened on a timer the loop waits
 * on, and stopping captures that ran puts end marks on the audio and picture queues.
 */
#include "capture/capture_thread.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "core/overload.hpp"
#include "platform/facilities.hpp"

namespace tarnix {

// The opener holds the shared audio input layer, which thus lives as long as the opener does.
MicOpener system_mic_opener() {
  std::shared_ptr<AudioInputLayer> layer = system_facilities().audio_input;
  return [layer](std::unique_ptr<AudioSink> sink, MicReporter reporter) {
    return open_mic(layer, std::move(sink), std::move(reporter));
  };
}

std::string_view fmt_capture_source(CaptureSource source) {
  switch (source) {
    case CaptureSource::Mic:
      return "Mic";
    case CaptureSource::CallAudio:
      return "CallAudio";
    case CaptureSource::Screen:
      return "Screen";
  }
  return "?";
}

CaptureSession::CaptureSession(CaptureServices services, Sender<CaptureCommand> commands,
                               Sender<AudioPacket> audio_tx, Sender<ClientMessage> picture_tx,
                               Sender<CoreEvent> event_tx)
    : services_(std::move(services)),
      commands_(std::move(commands)),
      audio_tx_(std::move(audio_tx)),
      picture_tx_(std::move(picture_tx)),
      event_tx_(std::move(event_tx)) {
  // A null clock falls back to the steady clock, so clock() never reads through a null pointer.
  if (!services_.clock) services_.clock = &steady_clock();
}

// Whatever still runs is stopped without end marks or reports: the owner is gone.
CaptureSession::~CaptureSession() {
  mic_.reset();
  call_audio_.reset();
  screen_.reset();
}

bool CaptureSession::handle(CaptureCommand command) {
  // Taken before dispatch, so Quit ends the loop even when its stop threw.
  const bool quit = std::holds_alternative<CaptureCommand::Quit>(command.kind);
  // A failure before the new session number is adopted is still told under it, so the core learns that
  // nothing runs for the session it started.
  std::optional<std::uint64_t> starting;
  if (const auto* s = std::get_if<CaptureCommand::StartListening>(&command.kind)) starting = s->session;
  try {
    dispatch(command.kind);
  } catch (...) {
    if (starting) session_ = *starting;
    guard_failure();
  }
  return !quit;
}

void CaptureSession::reopen_attempt() {
  try {
    reopen();
  } catch (...) {
    guard_failure();
  }
}

// Whatever threw, the problem is told under CallAudio with a hint to listen again, then the flags
// are posted. Since each flag is cleared together with its capture, the flags still tell what
// runs.
void CaptureSession::guard_failure() {
  try {
    log_error(LOG_CAPTURE, "a capture panicked");
    report_capture_failure(CaptureSource::CallAudio,
                           "Something went wrong while capturing; try listening again.");
    post_capture_status();
  } catch (...) {
    // Reporting itself failed (no memory): the thread goes on regardless.
  }
}

void CaptureSession::dispatch(CaptureCommand::Kind& command) {
  std::visit(Overload{
                 [&](CaptureCommand::StartListening& c) { start_listening(c); },
                 [&](CaptureCommand::StartScreen& c) {
                   // Ignored for another session, while a screen runs, or when neither the
                   // microphone nor the call's audio runs.
                   if (c.session != session_ || screen_ || !(mic_flag_ || system_flag_)) return;
                   start_screen_thread(c.call);
                   post_capture_status();
                 },
                 [&](CaptureCommand::StopScreen& c) {
                   // With no screen running, the flag is still cleared and the status posted.
                   if (c.session != session_) return;
                   if (screen_) {
                     ScreenCapture screen = std::move(*screen_);
                     screen_.reset();
                     stop_screen_thread(screen);
                   }
                   screen_flag_ = false;
                   post_capture_status();
                 },
                 [&](CaptureCommand::StopListening&) { stop_captures(); },
                 [&](CaptureCommand::MicFailed& c) { mic_failed(c); },
                 [&](CaptureCommand::CaptureEnded& c) { capture_ended(c); },
                 [&](CaptureCommand::Quit&) { stop_captures(); },
             },
             command);
}

void CaptureSession::start_listening(const CaptureCommand::StartListening& c) {
  // Earlier captures stop, with their end marks, before the new session number is taken, so
  // reporters made afterwards carry the new number.
  stop_captures();
  session_ = c.session;
  DesktopPlatform& platform = *services_.platform;

  // An undetermined permission or a denied microphone opens the settings. The permissions are read
  // again afterwards, before the microphone is decided on.
  Permissions permissions = platform.capture_permissions();
  if (permissions.mic == PermissionState::Undetermined ||
      permissions.screen == PermissionState::Undetermined ||
      permissions.system_audio == PermissionState::Undetermined ||
      permissions.mic == PermissionState::Denied) {
    platform.open_mic_settings();
  }
  permissions = platform.capture_permissions();
  // A denied microphone is reported with a hint and not opened; the call's audio is still tried.
  if (permissions.mic == PermissionState::Denied) {
    report_capture_failure(CaptureSource::Mic,
                           permission_hint(Error("Velmora may not use the microphone"), "Microphone"));
  } else {
    auto mic = open_capture_mic();
    if (mic) {
      mic_ = std::move(mic).value();
      mic_flag_ = true;
      ran_ = true;
    } else {
      // Read again after the failure, to choose between a permission hint and the error's own
      // text.
      const bool denied = platform.capture_permissions().mic == PermissionState::Denied;
      report_capture_failure(CaptureSource::Mic,
                             denied ? permission_hint(mic.error(), "Microphone") : mic.error().to_string());
    }
  }

  // Started whether or not the microphone opened; with no call it covers the whole computer.
  auto call_audio = platform.start_call_audio(c.call, new_audio_sink(AUDIO_KIND_CALL, audio_tx_));
  if (call_audio) {
    call_audio_ = std::move(call_audio).value();
    system_flag_ = true;
    ran_ = true;
    call_audio_number_ = watch_end(*call_audio_, CaptureSource::CallAudio);
  } else {
    const bool denied = platform.capture_permissions().system_audio == PermissionState::Denied;
    report_capture_failure(CaptureSource::CallAudio,
                           denied ? permission_hint(call_audio.error(), "Screen & System Audio Recording")
                                  : call_audio.error().to_string());
  }

  // Unlike StartScreen, this does not depend on the microphone or the call's audio having opened.
  if (c.screen && c.call) start_screen_thread(*c.call);
  post_capture_status();
}

// The forwarding thread "tarnix-screen" starts first and reads the one-slot queue that the
// platform's frame callback fills through offer_frame. When the platform cannot start, that thread
// is stopped again and the error is reported like a spawn failure.
void CaptureSession::start_screen_thread(const DetectedCall& call) {
  auto [handover_tx, handover_rx] = bounded_channel<Frame>(1);
  ScreenCapture screen;
  screen.stop = std::make_shared<std::atomic<bool>>(false);
  // Only the pointer goes to the thread, so the clock must outlive it.
  const Clock* clock = services_.clock;
  auto thread = WorkerThread::start("tarnix-screen", [frames = std::move(handover_rx), stop = screen.stop,
                                                      pictures = picture_tx_, clock]() mutable {
    forward_call_frames(std::move(frames), std::move(stop), std::move(pictures), *clock);
  });
  std::optional<Error> failure;
  if (!thread) {
    failure = thread.error();
  } else {
    screen.screen_thread = std::move(thread).value();
    auto frames = services_.platform->start_call_frames(
        call, [tx = std::move(handover_tx)](Frame frame) mutable { offer_frame(tx, std::move(frame)); });
    if (frames) {
      screen.frames = std::move(frames).value();
      screen_ = std::move(screen);
      screen_flag_ = true;
      ran_ = true;
      screen_number_ = watch_end(*screen_->frames, CaptureSource::Screen);
      return;
    }
    failure = frames.error();
    stop_screen_thread(screen);
  }
  const bool denied = services_.platform->capture_permissions().screen == PermissionState::Denied;
  report_capture_failure(CaptureSource::Screen,
                         denied ? permission_hint(*failure, "Screen Recording") : failure->to_string());
}

void CaptureSession::mic_failed(const CaptureCommand::MicFailed& c) {
  // Ignored for an older session, or when no microphone is held because it was stopped or
  // replaced.
  if (c.session != session_ || !mic_) return;
  MicHandle mic = std::move(*mic_);
  mic_.reset();
  join_mic_thread(mic);
  mic_flag_ = false;
  // The attempt is due 2 s after the report; set before the report goes out, so whoever reads the report
  // finds the attempt already scheduled.
  retry_time_ = clock().now() + MIC_RETRY_DELAY;
  // First of MIC_RETRY_ATTEMPTS (5) attempts; reopen counts on from here.
  retry_attempt_ = 1;
  report_capture_failure(
      CaptureSource::Mic,
      fmt::format("The microphone stopped ({}); Velmora is trying to open it again.", c.error));
  post_capture_status();
}

// Numbers count up over the session object's life and never repeat, so an end from a capture that
// was since replaced carries an older number and capture_ended drops it. The reporter keeps the
// session number of the moment it was set.
std::uint64_t CaptureSession::watch_end(CaptureHandle& handle, CaptureSource source) {
  const std::uint64_t number = ++captures_started_;
  handle.when_ended([commands = commands_, session = session_, source, number](std::string why) mutable {
    // The capture thread gone: nobody is left to tell.
    commands.send(CaptureCommand{CaptureCommand::CaptureEnded{session, source, number, std::move(why)}});
  });
  return number;
}

void CaptureSession::capture_ended(CaptureCommand::CaptureEnded& c) {
  if (c.session != session_) return;
  if (c.source == CaptureSource::CallAudio) {
    if (!call_audio_ || c.capture != call_audio_number_) return;
    std::unique_ptr<CaptureHandle> call_audio = std::move(call_audio_);
    system_flag_ = false;
    call_audio->stop();  // joins the worker, which has ended
  } else if (c.source == CaptureSource::Screen) {
    if (!screen_ || c.capture != screen_number_) return;
    ScreenCapture screen = std::move(*screen_);
    screen_.reset();
    screen_flag_ = false;
    stop_screen_thread(screen);
  } else {
    // The microphone's failures come through MicFailed, so a Mic end is dropped.
    return;
  }
  // The reason is the text the capture logged, told as the source's problem.
  report_capture_failure(c.source, std::move(c.why));
  post_capture_status();
}

void CaptureSession::reopen() {
  // Cleared first, so an attempt that throws leaves none due and the loop goes back to waiting
  // without a deadline.
  retry_time_.reset();
  const std::uint32_t attempt = retry_attempt_;
  auto mic = open_capture_mic();
  if (mic) {
    mic_ = std::move(mic).value();
    mic_flag_ = true;
    ran_ = true;
    post_capture_status();
    return;
  }
  // Attempt 1 fails and schedules attempt 2 two seconds after it returned, and attempts 2 to 4 do
  // the same. Attempt 5 is not below 5, so it is reported and nothing more is scheduled.
  if (attempt < MIC_RETRY_ATTEMPTS) {
    // Counted from the end of this attempt, which may itself have taken up to the open limit.
    retry_time_ = clock().now() + MIC_RETRY_DELAY;
    retry_attempt_ = attempt + 1;
    log_info(LOG_CAPTURE, "the microphone could not be opened again yet: {}", mic.error());
    return;
  }
  report_capture_failure(CaptureSource::Mic,
                         fmt::format("The microphone could not be opened again: {}", mic.error()));
}

void CaptureSession::stop_captures() {
  // A microphone waiting to be reopened, or a capture that ended by itself, ran in this session too: its
  // packets may still wait to be sent.
  bool held = retry_time_.has_value() || ran_;
  ran_ = false;
  retry_time_.reset();
  // Each flag goes with its capture, so that a failure half-way leaves flags that tell what still runs.
  if (mic_) {
    held = true;
    MicHandle mic = std::move(*mic_);
    mic_.reset();
    mic_flag_ = false;
    join_mic_thread(mic);
  }
  if (call_audio_) {
    held = true;
    std::unique_ptr<CaptureHandle> call_audio = std::move(call_audio_);
    system_flag_ = false;
    call_audio->stop();
  }
  if (screen_) {
    held = true;
    ScreenCapture screen = std::move(*screen_);
    screen_.reset();
    screen_flag_ = false;
    stop_screen_thread(screen);
  }
  // Clears all three, even for a source that held no capture.
  mic_flag_ = system_flag_ = screen_flag_ = false;
  // With nothing run since the last marks, none are sent, so a second StopListening in a row sends
  // no marks.
  if (!held) return;
  // Blocking sends: the marks must get through, behind at most a full queue. A closed queue drops them.
  audio_tx_.send(AudioPacket{});
  // A Ping is the picture queue's end mark, an empty AudioPacket the audio queue's.
  picture_tx_.send(ClientMessage{ClientMessage::Ping{}});
}

Result<MicHandle> CaptureSession::open_capture_mic() {
  // Keeps the session number at the time of opening, so mic_failed drops a failure from a
  // microphone of an earlier session.
  MicReporter reporter = [commands = commands_, session = session_](std::string error) mutable {
    // The capture thread gone: nobody is left to tell.
    commands.send(CaptureCommand{CaptureCommand::MicFailed{session, std::move(error)}});
  };
  return services_.open_mic(new_audio_sink(AUDIO_KIND_MIC, audio_tx_), std::move(reporter));
}

void CaptureSession::post_capture_status() {
  event_tx_.send(CoreEvent{CoreEvent::CaptureStatus{session_, mic_flag_, system_flag_, screen_flag_}});
}

void CaptureSession::report_capture_failure(CaptureSource source, std::string text) {
  log_warn(LOG_CAPTURE, "{}: {}", fmt_capture_source(source), text);
  event_tx_.send(CoreEvent{CoreEvent::CaptureProblem{std::move(text), session_, source}});
}

// With a reopen due, waits only until its time and runs it on Timeout; otherwise waits without
// limit.
void run_capture_session(Receiver<CaptureCommand> commands, CaptureSession& session) {
  for (;;) {
    const std::optional<Instant> retry = session.retry_time();
    Recv<CaptureCommand> r = retry ? commands.receive_until(session.clock(), *retry) : commands.receive();
    if (r.status == RecvStatus::Timeout) {
      session.reopen_attempt();
      continue;
    }
    if (r.status != RecvStatus::Item) return;  // cannot happen: the session holds a sender
    if (!session.handle(std::move(*r.item))) return;
  }
}

CaptureThread& CaptureThread::operator=(CaptureThread&& other) noexcept {
  if (this != &other) {
    // The thread held so far is told to quit and joined before this takes over the other's queue
    // and thread.
    stop_capture_thread(*this);
    commands = std::move(other.commands);
    thread = std::move(other.thread);
  }
  return *this;
}

CaptureThread::~CaptureThread() {
  stop_capture_thread(*this);
}

Result<CaptureThread> start_capture_thread(std::shared_ptr<DesktopPlatform> platform,
                                           Sender<AudioPacket> audio_tx, Sender<ClientMessage> picture_tx,
                                           Sender<CoreEvent> event_tx) {
  return start_capture_thread(CaptureServices{std::move(platform), system_mic_opener(), &steady_clock()},
                              std::move(audio_tx), std::move(picture_tx), std::move(event_tx));
}

Result<CaptureThread> start_capture_thread(CaptureServices services, Sender<AudioPacket> audio_tx,
                                           Sender<ClientMessage> picture_tx, Sender<CoreEvent> event_tx) {
  auto [commands_tx, commands_rx] = unbounded_channel<CaptureCommand>();
  // The session is built on the new thread, which alone owns it. It keeps a copy of the command
  // sender, so its queue stays connected while it lives and its reporters can post to it.
  auto thread = WorkerThread::start(
      "tarnix-capture", [services = std::move(services), commands = std::move(commands_rx), own = commands_tx,
                         audio = std::move(audio_tx), pictures = std::move(picture_tx),
                         events = std::move(event_tx)]() mutable {
        CaptureSession session(std::move(services), std::move(own), std::move(audio), std::move(pictures),
                               std::move(events));
        run_capture_session(std::move(commands), session);
      });
  if (!thread) return thread.error();
  CaptureThread out;
  out.commands = std::move(commands_tx);
  out.thread = std::move(thread).value();
  return out;
}

void send_capture_command(CaptureThread& thread, CaptureCommand command) {
  // A failed send means the receiving loop has ended.
  if (!thread.commands.send(std::move(command))) log_error(LOG_CAPTURE, "the capture thread is gone");
}

void stop_capture_thread(CaptureThread& thread) {
  // Quit is posted first so the loop returns. The join runs even when the send fails, and a second
  // call finds no thread and only posts.
  thread.commands.send(CaptureCommand{CaptureCommand::Quit{}});
  if (!thread.thread) return;
  std::optional<WorkerThread> worker = std::move(thread.thread);
  thread.thread.reset();
  if (worker->join()) log_error(LOG_CAPTURE, "the capture thread panicked");
}

}  // namespace tarnix
