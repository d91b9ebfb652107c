#pragma once
// The app's record and the services it runs on. Only the app thread "tarnix-app" touches an `App`.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_notices.hpp"
#include "app/app_options.hpp"
#include "app/runtime.hpp"
#include "app/token_store.hpp"
#include "base/channel.hpp"
#include "capture/capture_thread.hpp"
#include "capture/desktop_platform.hpp"
#include "core/state.hpp"
#include "net/conn_command.hpp"
#include "net/connection.hpp"
#include "net/probe.hpp"
#include "shell/ui_event.hpp"

namespace tarnix {

inline constexpr std::chrono::seconds CALL_POLL_PERIOD{3};
inline constexpr std::chrono::seconds TICK_PERIOD{1};
inline constexpr std::chrono::seconds MIC_POLL_PERIOD{5};
inline constexpr std::chrono::seconds CONNECTION_CLOSE_TIMEOUT{3};
inline constexpr std::chrono::seconds SAVE_TIMEOUT{3};

// What the app starts and asks of the system. The program fills it with the real thing; tests replace
// single members.
struct AppServices {
  std::shared_ptr<DesktopPlatform> platform;
  // Starts the connection task; the future is ready once the task has ended.
  std::function<std::future<void>(ConnState)> start_connection;
  std::function<Result<CaptureThread>(Sender<AudioPacket>, Sender<ClientMessage>, Sender<CoreEvent>)> start_capture;
  // Starts one server check of the join page; nobody waits for it.
  std::function<void(ProbeRequest)> start_probe;
  // The microphone names connected now.
  std::function<std::vector<std::string>()> list_mics;
  // Opens a web address in the user's browser (blocking).
  std::function<Status(const std::string&)> open_link;
  // Shows a notification (desktop runs).
  std::function<void(const std::string& title, const std::string& body)> show_notification;
  // Asks a yes/no question (desktop runs): true for yes; an error when it cannot be asked.
  std::function<Result<bool>(const std::string& title, const std::string& text, const std::string& yes,
                             const std::string& no)>
      ask_yes_no;
  // Where a headless run prints its lines.
  std::function<void(std::string_view line)> print;
  // The wall-clock time in Unix milliseconds (0 before 1970).
  std::function<std::uint64_t()> now_ms;
  // Whether the interrupt watcher listens for the console interrupt.
  bool watch_interrupt = true;
};

// The real services of this program, on the given run time.
AppServices system_app_services(Runtime& runtime, std::shared_ptr<DesktopPlatform> platform);

struct App {
  CoreState core;
  AppOptions options;
  std::optional<CaptureThread> capture;
  std::filesystem::path token_folder;
  std::shared_ptr<EventSink> sink;
  Sender<ConnCommand> conn;
  std::shared_ptr<SharedTokenStore> tokens;
  Sender<CoreEvent> events;
  TaskHandle last_save;
  bool quit = false;
  // The generation of the current server, one more at every SetServer sent to the connection: the
  // connection's events of an older one are dropped before the core sees them.
  std::uint64_t server_generation = 0;
  // The room the server's messages have in the event queue, given back as each one is taken.
  std::shared_ptr<ServerInbox> server_inbox;
  // The assistant's notifications, one at a time (desktop runs).
  AgentNotices agent_notices;

  Runtime* runtime = nullptr;
  AppServices* services = nullptr;
};

// The core's state at start (and after an account switch) for the options and the token read.
CoreState fresh_core_state(const AppOptions& options, std::optional<std::string> token);

// Feeds one event to the core and carries out its effects in order. An event of the connection that belongs
// to an older server than the current one is dropped instead.
void feed_event(App& app, CoreEvent event);
void dispatch_effect(App& app, std::uint64_t now, Effect effect);
void send_to_connection(App& app, ConnCommand command);
void send_to_capture(App& app, CaptureCommand command);
void switch_account(App& app, std::size_t index);
void save_settings_in_background(App& app);

// Tells the user of a desktop run that the keychain did not answer in time, so the account starts signed out
// although its token may well be kept.
void tell_keychain_did_not_answer(const AppServices& services);

// The wall-clock time of this computer in Unix milliseconds, 0 before 1970.
std::uint64_t system_now_ms();

// The app loop: set-up, one event at a time until quit, then the ordered shutdown.
void run_app(AppOptions options, std::filesystem::path token_folder, std::optional<std::string> token,
             std::shared_ptr<SharedTokenStore> tokens, std::shared_ptr<EventSink> sink, Sender<CoreEvent> events,
             Receiver<CoreEvent> receiver, bool save_at_start, Runtime& runtime, AppServices& services);

// The watchers: calls every 3 s, a tick every second, microphones every 5 s, the console interrupt.
boost::asio::awaitable<void> watch_calls(Sender<CoreEvent> events, AppServices* services, Runtime* runtime);
boost::asio::awaitable<void> tick_every_second(Sender<CoreEvent> events);
boost::asio::awaitable<void> watch_microphones(Sender<CoreEvent> events, AppServices* services, Runtime* runtime);
boost::asio::awaitable<void> wait_for_interrupt(Sender<CoreEvent> events);

// The app thread.
// How the app thread ended: written by it before it ends, read once it has been joined.
struct AppEnding {
  Status outcome = Ok{};
};
struct AppHandle {
  Sender<CoreEvent> events;
  std::optional<NamedThread> thread;
  std::shared_ptr<AppEnding> ending;
};
Result<AppHandle> spawn_app_thread(AppOptions options, std::shared_ptr<DesktopPlatform> platform, EventSink sink);
// Waits for the app thread; an error when it could not run or ended by a failure (the process then ends with
// exit code 1).
Status join_app_thread(AppHandle& handle);

}  // namespace tarnix
