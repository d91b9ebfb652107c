#pragma once
// The thread "tarnix-capture" and its listen session. It takes commands in order, opens the microphone,
// starts the call's audio and the screen, reopens a microphone that stopped, reports what runs and what
// failed to the app, and, when captures stop, puts an end mark on both of the connection's queues.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "capture/desktop_platform.hpp"
#include "capture/microphone.hpp"
#include "capture/screen_thread.hpp"
#include "core/client_message.hpp"
#include "core/state.hpp"

namespace tarnix {

inline constexpr std::chrono::seconds MIC_RETRY_DELAY{2};
inline constexpr std::uint32_t MIC_RETRY_ATTEMPTS = 5;
inline constexpr std::chrono::seconds CAPTURE_STOP_TIMEOUT{5};

struct CaptureCommand {
  struct StartListening {
    std::uint64_t session = 0;
    std::optional<DetectedCall> call;  // none: the whole computer
    bool screen = false;
  };
  struct StartScreen {
    std::uint64_t session = 0;
    DetectedCall call;
  };
  struct StopScreen {
    std::uint64_t session = 0;
  };
  struct StopListening {};
  // Only from the microphone's failure reporter.
  struct MicFailed {
    std::uint64_t session = 0;
    std::string error;
  };
  // Only from the end reporter of the call's audio or of the call window's pictures: the capture ended by
  // itself. `capture` tells the capture apart from a later one of the same source and session.
  struct CaptureEnded {
    std::uint64_t session = 0;
    CaptureSource source = CaptureSource::CallAudio;
    std::uint64_t capture = 0;
    std::string why;
  };
  // Only from stop_capture_thread.
  struct Quit {};
  using Kind =
      std::variant<StartListening, StartScreen, StopScreen, StopListening, MicFailed, CaptureEnded, Quit>;
  Kind kind;
};

// How a session opens its microphone: the system's audio layer in the program, a stand-in in tests.
using MicOpener = std::function<Result<MicHandle>(std::unique_ptr<AudioSink> sink, MicReporter reporter)>;

// The microphone opener over the system's audio input layer.
MicOpener system_mic_opener();

struct CaptureServices {
  std::shared_ptr<DesktopPlatform> platform;
  MicOpener open_mic;
  const Clock* clock = &steady_clock();
};

// "Mic", "CallAudio", "Screen".
std::string_view fmt_capture_source(CaptureSource source);

// The state of "tarnix-capture": everything of the current listen session. Owned by the thread alone.
class CaptureSession {
 public:
  CaptureSession(CaptureServices services, Sender<CaptureCommand> commands, Sender<AudioPacket> audio_tx,
                 Sender<ClientMessage> picture_tx, Sender<CoreEvent> event_tx);
  ~CaptureSession();
  CaptureSession(const CaptureSession&) = delete;
  CaptureSession& operator=(const CaptureSession&) = delete;

  // Handles one command under the panic guard; false once the command was Quit.
  bool handle(CaptureCommand command);
  // When the next microphone reopen attempt is due; none when no attempt waits.
  std::optional<Instant> retry_time() const { return retry_time_; }
  // The reopen attempt whose time has come, under the panic guard.
  void reopen_attempt();

  const Clock& clock() const { return *services_.clock; }

 private:
  void dispatch(CaptureCommand::Kind& command);
  void start_listening(const CaptureCommand::StartListening& c);
  void start_screen_thread(const DetectedCall& call);
  void mic_failed(const CaptureCommand::MicFailed& c);
  void capture_ended(CaptureCommand::CaptureEnded& c);
  // Has `handle` tell this session when it ends by itself; gives the number the end will carry.
  std::uint64_t watch_end(CaptureHandle& handle, CaptureSource source);
  void reopen();
  void stop_captures();
  Result<MicHandle> open_capture_mic();
  void post_capture_status();
  void report_capture_failure(CaptureSource source, std::string text);
  void guard_failure();

  CaptureServices services_;
  Sender<CaptureCommand> commands_;
  std::optional<MicHandle> mic_;
  std::optional<Instant> retry_time_;
  std::uint32_t retry_attempt_ = 0;
  Sender<AudioPacket> audio_tx_;
  Sender<ClientMessage> picture_tx_;
  Sender<CoreEvent> event_tx_;
  std::uint64_t session_ = 0;
  std::unique_ptr<CaptureHandle> call_audio_;
  std::optional<ScreenCapture> screen_;
  bool mic_flag_ = false;
  bool system_flag_ = false;
  bool screen_flag_ = false;
  // The numbers of the running call audio and screen, as their end reports carry them.
  std::uint64_t captures_started_ = 0;
  std::uint64_t call_audio_number_ = 0;
  std::uint64_t screen_number_ = 0;
  // Something ran since the last end marks: a capture that ended by itself may still have sound or a
  // picture on its way to the server.
  bool ran_ = false;
};

// The thread's loop.
void run_capture_session(Receiver<CaptureCommand> commands, CaptureSession& session);

// The app's handle on the thread. Destroying it stops the thread as stop_capture_thread does.
class CaptureThread {
 public:
  CaptureThread() = default;
  CaptureThread(CaptureThread&&) noexcept = default;
  CaptureThread& operator=(CaptureThread&&) noexcept;
  ~CaptureThread();

  Sender<CaptureCommand> commands;
  std::optional<WorkerThread> thread;
};

Result<CaptureThread> start_capture_thread(std::shared_ptr<DesktopPlatform> platform,
                                           Sender<AudioPacket> audio_tx, Sender<ClientMessage> picture_tx,
                                           Sender<CoreEvent> event_tx);
Result<CaptureThread> start_capture_thread(CaptureServices services, Sender<AudioPacket> audio_tx,
                                           Sender<ClientMessage> picture_tx, Sender<CoreEvent> event_tx);

void send_capture_command(CaptureThread& thread, CaptureCommand command);

// Posts Quit and waits for the thread to end (blocking).
void stop_capture_thread(CaptureThread& thread);

}  // namespace tarnix
