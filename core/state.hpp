#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/account_address.hpp"
#include "core/client_message.hpp"
#include "core/detected_call.hpp"
#include "core/menu_id.hpp"
#include "core/offered_update.hpp"
#include "core/server_message.hpp"
#include "core/server_records.hpp"

namespace tarnix {

// Pairing this computer with a server.
struct PairingState {
  struct None {
    bool operator==(const None&) const = default;
  };
  struct Asking {
    bool operator==(const Asking&) const = default;
  };
  struct Code {
    std::string code;  // in its display form
    std::uint64_t expires_at = 0;
    bool operator==(const Code&) const = default;
  };
  using Kind = std::variant<None, Asking, Code>;
  Kind kind;
  bool is_none() const { return std::holds_alternative<None>(kind); }
  bool operator==(const PairingState&) const = default;
};

// One running listen session.
struct Listening {
  std::optional<std::uint64_t> call_missing_since;
  std::optional<std::uint64_t> ends_at;
  std::optional<Meeting> meeting;
  std::string app;  // the call's app id, or "system" for the whole computer
  std::string project_id;
  std::optional<DetectedCall> call;
  std::uint64_t session = 0;
  std::uint64_t started_at = 0;
  bool meeting_asked = false;
  bool meeting_confirmed = false;
  Capturing capturing;
  std::optional<Capturing> reported;
};

// Why a listen session stops.
struct StopReason {
  struct UserStopped {};
  struct CallEnded {};
  struct TimeUp {};
  struct Quitting {};
  struct SigningOut {};
  struct DeviceDenied {};
  struct Failed {
    std::string text;
  };
  struct NothingCaptured {};
  using Kind = std::variant<UserStopped, CallEnded, TimeUp, Quitting, SigningOut, DeviceDenied, Failed,
                            NothingCaptured>;
  Kind kind;
};

enum class CaptureSource : std::uint8_t { Mic = 0, CallAudio = 1, Screen = 2 };

// The title of the notification about a problem with this source.
std::string_view capture_source_title(CaptureSource source);

// What the last stop of a listen session left to remember for the next welcome.
struct StoppedMeeting {
  struct Nothing {
    bool operator==(const Nothing&) const = default;
  };
  struct NoMeeting {
    bool operator==(const NoMeeting&) const = default;
  };
  struct Meeting {
    std::string id;
    bool operator==(const Meeting&) const = default;
  };
  using Kind = std::variant<Nothing, NoMeeting, Meeting>;
  Kind kind;
  bool operator==(const StoppedMeeting&) const = default;
};

enum class ConnectionStatus : std::uint8_t { Closed = 0, Open = 1, Ready = 2 };

struct TicketRefusal {
  std::string reason;
  std::uint64_t at = 0;
};

// The whole state of the program's rules. Default values are the state at start.
struct CoreState {
  // Start-up choices: the core only reads them.
  std::optional<std::uint64_t> listen_for_ms;
  std::optional<std::string> start_listen_target;
  bool pair_at_start = false;
  bool one_shot = false;
  bool show_window_at_start = false;

  std::optional<std::uint64_t> quit_at;
  PairingState pairing;
  std::optional<Listening> listening;

  Device device;
  std::string web_url;
  std::string language;
  std::optional<std::string> project_id;
  std::optional<std::string> microphone;
  bool capture_screen = false;
  bool auto_listen = false;

  std::vector<Project> projects;
  std::vector<DetectedCall> calls;
  std::vector<std::string> microphones;
  std::vector<std::string> account_names;
  std::vector<DetectedCall> known_calls;
  std::vector<DetectedCall> ended_calls;
  std::deque<std::uint64_t> waiting_tickets;
  std::deque<std::uint64_t> tickets_in_flight;

  std::optional<std::string> token;
  std::optional<User> user;
  std::optional<OfferedUpdate> offered_update;
  std::optional<std::string> account;
  std::optional<std::string> app;
  std::optional<TicketRefusal> last_ticket_refusal;
  StoppedMeeting stopped_meeting;
  std::uint64_t last_session = 0;
  bool start_listen_done = false;
  ConnectionStatus connection = ConnectionStatus::Closed;
};

// One input of the state machine.
struct CoreEvent {
  struct Started {};
  struct MenuClicked {
    MenuId id;
  };
  // The connection's events carry the generation of the server they came from (the connection counts
  // one more at every change of server); the app drops those of an older one before the core sees them.
  struct ConnectionOpened {
    std::uint64_t generation = 0;
  };
  struct ConnectionLost {
    std::uint64_t generation = 0;
  };
  struct FromServer {
    ServerMessage message;
    std::uint64_t generation = 0;
  };
  struct CallsChanged {
    std::vector<DetectedCall> calls;
  };
  struct MicrophonesChanged {
    std::vector<std::string> names;
  };
  struct CaptureStatus {
    std::uint64_t session = 0;
    bool mic = false;
    bool system = false;
    bool screen = false;
  };
  struct CaptureProblem {
    std::string message;
    std::uint64_t session = 0;
    CaptureSource source = CaptureSource::Mic;
  };
  struct Tick {};
  struct TicketRequested {
    std::uint64_t id = 0;
  };
  struct JoinResolved {
    std::variant<AccountAddress, std::string> result;  // the address, or an error text for the join page
  };
  using Kind = std::variant<Started, MenuClicked, ConnectionOpened, ConnectionLost, FromServer, CallsChanged,
                            MicrophonesChanged, CaptureStatus, CaptureProblem, Tick, TicketRequested,
                            JoinResolved>;
  Kind kind;
};

// One output of the state machine, carried out by the app in order.
struct Effect {
  struct Connect {};
  struct Disconnect {};
  struct Send {
    ClientMessage message;
  };
  struct Stream {
    bool on = false;
  };
  struct StartListening {
    std::uint64_t session = 0;
    std::optional<DetectedCall> call;  // absent: the whole computer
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
  struct OpenBrowser {
    std::string url;
  };
  struct Notify {
    std::string title;
    std::string body;
  };
  struct OfferUpdate {
    std::string title;
    std::string body;
    std::string url;
  };
  struct Log {
    std::string text;
  };
  struct SaveSettings {};
  struct SaveToken {
    std::string token;  // a secret: never in debug texts
  };
  struct ForgetToken {};
  struct RefreshTray {};
  struct ShowWindow {};
  struct ShowJoin {};
  struct SwitchAccount {
    std::string name;
  };
  struct Join {
    AccountAddress address;
  };
  struct Add {
    AccountAddress address;
  };
  struct JoinRefused {
    std::string text;
  };
  struct SaveWeb {
    std::string url;
  };
  struct WebTicket {
    std::uint64_t id = 0;
    bool refused = false;
    std::string text;  // the ticket (a secret) when granted, the reason when refused
  };
  struct Quit {};
  using Kind = std::variant<Connect, Disconnect, Send, Stream, StartListening, StartScreen, StopScreen,
                            StopListening, OpenBrowser, Notify, OfferUpdate, Log, SaveSettings, SaveToken,
                            ForgetToken, RefreshTray, ShowWindow, ShowJoin, SwitchAccount, Join, Add, JoinRefused,
                            SaveWeb, WebTicket, Quit>;
  Kind kind;
};

// The one-line text the app logs before carrying an effect out. Secrets never appear in it.
std::string effect_debug(const Effect& effect);

// The state machine: applies one event at the wall-clock time now (Unix ms) and returns the effects.
std::vector<Effect> handle_event(CoreState& state, CoreEvent event, std::uint64_t now);

// Shared steps of the rules (each appends its effects in order).
void start_pairing(CoreState& state, std::vector<Effect>& effects);
void choose_project(CoreState& state, const std::optional<std::string>& preferred, std::vector<Effect>& effects);
std::string project_name(const CoreState& state, const std::string& id);
void close_connection(CoreState& state, std::vector<Effect>& effects);

// Listening.
void start_listening(CoreState& state, std::uint64_t now, std::optional<DetectedCall> call,
                     std::vector<Effect>& effects);
void stop_listening(CoreState& state, std::uint64_t now, StopReason reason, std::vector<Effect>& effects);
void listen_at_start(CoreState& state, std::uint64_t now, std::optional<DetectedCall> call,
                     std::vector<Effect>& effects);
// Quits, ending a listen session that still runs first: a quit never cuts a meeting without "meeting_end".
void quit_after_stopping(CoreState& state, std::uint64_t now, std::vector<Effect>& effects);
void on_calls_changed(CoreState& state, std::uint64_t now, std::vector<DetectedCall> calls,
                      std::vector<Effect>& effects);
void on_capture_status(CoreState& state, std::uint64_t now, const CoreEvent::CaptureStatus& status,
                       std::vector<Effect>& effects);
void on_capture_problem(CoreState& state, CoreEvent::CaptureProblem problem, std::vector<Effect>& effects);
std::vector<DetectedCall> newly_detected_calls(const std::vector<DetectedCall>& list,
                                               const std::vector<DetectedCall>& known);

// Server messages.
void on_server_message(CoreState& state, std::uint64_t now, ServerMessage message, std::vector<Effect>& effects);
void apply_server_web_url(CoreState& state, std::optional<std::string> web, std::vector<Effect>& effects);
// The titles of the assistant's notifications (an "agent" message said or suggested): the app shows them
// one at a time, since the server decides how many come.
inline constexpr std::string_view AGENT_SAID_TITLE = "Kelvaro";
inline constexpr std::string_view AGENT_SUGGESTS_TITLE = "Kelvaro suggests";
inline bool is_agent_notification(const Effect::Notify& notify) {
  return notify.title == AGENT_SAID_TITLE || notify.title == AGENT_SUGGESTS_TITLE;
}

// Sign-in tickets.
void request_web_tickets(CoreState& state, std::vector<Effect>& effects);
void refuse_tickets_connection_dropped(CoreState& state, std::vector<Effect>& effects);
void refuse_all_tickets(CoreState& state, const std::string& text, std::vector<Effect>& effects);

// Time helpers: an elapsed time whose start lies ahead is 0; sums saturate.
inline std::uint64_t elapsed_ms(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace tarnix
