/*
 * Tests how dispatch_effect and feed_event turn effects and core events into connection commands,
 * printed lines, UI events and token-store changes, and how run_app ends on Quit. Fixture builds
 * an App whose connection and event channels end in receivers the test keeps, and whose services
 * are lambdas that record into the fixture. Each test dispatches effects or feeds events, then
 * drains and compares what was recorded. Token saves and forgets finish in the background, so
 * tests and the fixture's destructor wait on app.last_save before reading the store or removing
 * the folder.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "app/app.hpp"
#include "base/log.hpp"
#include "core/overload.hpp"
#include "tests/support/log_capture.hpp"

namespace tarnix {
namespace {

// Turns a command into a short name so whole sequences can be compared as strings; Send adds
// kind_name of its message, so a Ping shows as "Send(ping)".
std::string describe(const ConnCommand& c) {
  return std::visit(Overload{
                        [](const ConnCommand::Connect&) -> std::string { return "Connect"; },
                        [](const ConnCommand::Disconnect&) -> std::string { return "Disconnect"; },
                        [](const ConnCommand::Send& s) -> std::string {
                          return "Send(" + std::string(kind_name(s.message)) + ")";
                        },
                        [](const ConnCommand::Stream& s) -> std::string { return s.on ? "Stream(on)" : "Stream(off)"; },
                        [](const ConnCommand::SetServer& s) -> std::string { return "SetServer(" + s.url + ")"; },
                        [](const ConnCommand::Close&) -> std::string { return "Close"; },
                    },
                    c.kind);
}

// An app with stand-ins: commands to the connection are kept, printed lines and UI events recorded.
struct Fixture {
  // Members are destroyed in reverse order, so runtime and services, declared above app, still
  // exist while app (which holds raw pointers to both) is torn down. value() assumes the runtime
  // started.
  std::unique_ptr<Runtime> runtime = std::move(Runtime::start().value());
  AppServices services;
  App app;
  Receiver<ConnCommand> conn_rx;
  Receiver<CoreEvent> events_rx;
  std::vector<std::string> printed;
  // Shared with the sink's lambda through ui_log. Only the variant index of each event's kind is
  // kept, so tests check event types and order, not payloads.
  std::shared_ptr<std::vector<std::size_t>> ui = std::make_shared<std::vector<std::size_t>>();
  std::vector<std::string> probes;
  std::filesystem::path folder;

  explicit Fixture(bool headless) {
    // The pid and this fixture's address make the folder distinct per process and per fixture, so
    // no test sees another's tokens.
    folder = std::filesystem::temp_directory_path() / ("tarnix-app-test-" + std::to_string(::getpid()) + "-" +
                                                       std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::filesystem::create_directories(folder);
    services.print = [this](std::string_view line) { printed.emplace_back(line); };
    // Fixed clock; it matches the now that dispatch passes to dispatch_effect.
    services.now_ms = [] { return std::uint64_t{1'000'000}; };
    services.start_probe = [this](ProbeRequest r) { probes.push_back(r.address.name + " as " + r.label); };
    // Unbounded, so dispatching never blocks; the app gets the sender and the fixture keeps the
    // receiver to drain in commands().
    auto [conn_tx, rx] = unbounded_channel<ConnCommand>();
    conn_rx = std::move(rx);
    auto [events_tx, erx] = unbounded_channel<CoreEvent>();
    events_rx = std::move(erx);
    app.options.headless = headless;
    app.options.accounts = {Account{"acme", "wss://acme-api.velmora.example/desktop", "https://acme.velmora.example", {}},
                            Account{"beta", "wss://beta-api.velmora.example/desktop", "https://beta.velmora.example", {}}};
    app.options.current = 0;
    app.options.lang = "en";
    app.core = fresh_core_state(app.options, std::string("tok"));
    app.token_folder = folder;
    // The store is for acme's server in the fresh folder, so no account starts with a kept token
    // on disk.
    app.tokens = make_token_store(app.options.accounts[0].server, folder);
    auto ui_log = ui;
    app.sink = std::make_shared<EventSink>([ui_log](UiEvent e) { ui_log->push_back(e.kind.index()); });
    app.conn = std::move(conn_tx);
    app.events = std::move(events_tx);
    app.runtime = runtime.get();
    app.services = &services;
  }
  ~Fixture() {
    // Lets a pending background save finish (up to 5 s, result ignored) before its folder is
    // removed.
    if (app.last_save) app.last_save.state()->wait_for(std::chrono::seconds(5));
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  std::vector<std::string> commands() {
    std::vector<std::string> out;
    while (auto r = conn_rx.try_receive()) out.push_back(describe(*r.item));
    return out;
  }
  // The now passed here, 1'000'000, is the same value services.now_ms returns.
  void dispatch(Effect::Kind e) { dispatch_effect(app, 1'000'000, Effect{std::move(e)}); }
};

using Texts = std::vector<std::string>;

TEST(Dispatcher, ConnectionEffectsBecomeCommandsInOrder) {
  Fixture f(true);
  f.dispatch(Effect::Connect{});
  f.dispatch(Effect::Send{{ClientMessage::Ping{}}});
  f.dispatch(Effect::Stream{true});
  f.dispatch(Effect::Disconnect{});
  EXPECT_EQ(f.commands(), (Texts{"Connect", "Send(ping)", "Stream(on)", "Disconnect"}));
}

// Headless, each effect that would be shown becomes at most one printed line: OfferUpdate prints
// its title and link but not its body, and tray, window, join page and web ticket print nothing
// and post no UI event.
TEST(Dispatcher, HeadlessPrintsWhatWouldBeShownAndShowsNothing) {
  Fixture f(true);
  f.dispatch(Effect::OpenBrowser{"https://x.example/?pair=AB"});
  f.dispatch(Effect::Notify{"Title", "Body"});
  f.dispatch(Effect::OfferUpdate{"Velmora 9 is available", "never printed", "https://dl.example/9"});
  f.dispatch(Effect::Log{"a line"});
  f.dispatch(Effect::JoinRefused{"No such server."});
  f.dispatch(Effect::RefreshTray{});
  f.dispatch(Effect::ShowWindow{});
  f.dispatch(Effect::ShowJoin{});
  f.dispatch(Effect::WebTicket{1, false, "secret"});
  EXPECT_EQ(f.printed, (Texts{"Open https://x.example/?pair=AB", "Title: Body",
                              "Velmora 9 is available: https://dl.example/9", "a line", "No such server."}));
  EXPECT_TRUE(f.ui->empty());
}

// On the desktop each effect becomes UI events in order; RefreshTray alone yields two, SetTray
// then SetStatus.
TEST(Dispatcher, DesktopPostsTrayThenStatus) {
  Fixture f(false);
  f.dispatch(Effect::RefreshTray{});
  f.dispatch(Effect::ShowWindow{});
  f.dispatch(Effect::ShowJoin{});
  f.dispatch(Effect::WebTicket{3, true, "no"});
  f.dispatch(Effect::JoinRefused{"nope"});
  const auto tray = UiEvent::Kind(UiEvent::SetTray{}).index();
  const auto status = UiEvent::Kind(UiEvent::SetStatus{}).index();
  const auto raise = UiEvent::Kind(UiEvent::Raise{}).index();
  const auto join = UiEvent::Kind(UiEvent::OpenJoinPage{}).index();
  const auto reply = UiEvent::Kind(UiEvent::PageReply{}).index();
  const auto error = UiEvent::Kind(UiEvent::JoinError{}).index();
  EXPECT_EQ(*f.ui, (std::vector<std::size_t>{tray, status, raise, join, reply, error}));
  EXPECT_TRUE(f.printed.empty());
}

// The fixture starts no capture thread, so both effects are dropped without a command to the
// connection.
TEST(Dispatcher, CaptureEffectsWithoutACaptureThreadAreDropped) {
  Fixture f(true);
  f.dispatch(Effect::StartListening{1, std::nullopt, false});
  f.dispatch(Effect::StopListening{});
  EXPECT_TRUE(f.commands().empty());
}

TEST(Dispatcher, JoinSwitchesToAKnownAccountElseChecksTheServer) {
  Fixture f(true);
  // The name "other" matches no account, but the address is beta's, so the known account is
  // switched to and no probe starts.
  f.dispatch(Effect::Join{{"other", "wss://beta-api.velmora.example/desktop", "https://beta.velmora.example"}});
  EXPECT_EQ(f.commands(), (Texts{"Disconnect", "SetServer(wss://beta-api.velmora.example/desktop)"}));
  EXPECT_EQ(f.app.options.current, 1u);
  EXPECT_EQ(f.app.core.account, "beta");
  EXPECT_TRUE(f.probes.empty());

  // An unknown address starts a probe labelled with the host of the join's web address.
  f.dispatch(Effect::Join{{"zeta", "wss://zeta-api.velmora.example/desktop", "https://zeta.velmora.example"}});
  EXPECT_EQ(f.probes, (Texts{"zeta as zeta.velmora.example"}));
}

// Beta's project replaces acme's, while language, screen capture and microphones carry over from
// the old core state.
TEST(Dispatcher, SwitchKeepsChoicesAndMicrophonesTakesTheAccountsProject) {
  Fixture f(true);
  f.app.options.accounts[1].project = "p-beta";
  f.app.core.project_id = "p-acme";
  f.app.core.language = "pt";
  f.app.core.capture_screen = false;
  f.app.core.microphones = {"USB"};
  f.dispatch(Effect::SwitchAccount{"beta"});
  EXPECT_EQ(f.app.core.project_id, "p-beta");
  EXPECT_EQ(f.app.core.language, "pt");
  EXPECT_FALSE(f.app.core.capture_screen);
  EXPECT_EQ(f.app.core.microphones, (Texts{"USB"}));
  // The new account's Started was fed from inside the switch: without a token kept it does not connect.
  EXPECT_EQ(f.commands(), (Texts{"Disconnect", "SetServer(wss://beta-api.velmora.example/desktop)"}));
}

TEST(Dispatcher, NoSwitchWhileListeningAndSameAccountShowsTheWindow) {
  Fixture f(false);
  // Switching to the account already in use only raises the window.
  f.dispatch(Effect::SwitchAccount{"acme"});
  EXPECT_EQ(*f.ui, (std::vector<std::size_t>{UiEvent::Kind(UiEvent::Raise{}).index()}));
  // Any value in listening blocks a switch: current stays 0 and no command is sent.
  f.app.core.listening = Listening{};
  f.dispatch(Effect::SwitchAccount{"beta"});
  EXPECT_EQ(f.app.options.current, 0u);
  EXPECT_TRUE(f.commands().empty());
  f.dispatch(Effect::SwitchAccount{"Beta"});  // names compare exactly
  EXPECT_EQ(f.app.options.current, 0u);
}

TEST(Dispatcher, AddInAOneServerRunIsRefused) {
  Fixture f(false);
  f.app.options.one_server = true;
  // With one_server set, Add keeps the two accounts and answers with a JoinError event.
  f.dispatch(Effect::Add{{"new", "wss://new-api.velmora.example/desktop", "https://new.velmora.example"}});
  EXPECT_EQ(f.app.options.accounts.size(), 2u);
  EXPECT_EQ(*f.ui, (std::vector<std::size_t>{UiEvent::Kind(UiEvent::JoinError{}).index()}));
}

TEST(Dispatcher, KeepThenForgetTokenRunInOrder) {
  Fixture f(true);
  f.dispatch(Effect::SaveToken{"tok-new"});
  f.dispatch(Effect::ForgetToken{});
  // Save and forget run one after the other; if the forget finished first, "tok-new" would still
  // be read here.
  ASSERT_TRUE(f.app.last_save.state()->wait_for(std::chrono::seconds(10)));
  EXPECT_FALSE(read_token_with_migration(*f.app.tokens).has_value());
  f.dispatch(Effect::SaveToken{"tok-again"});
  ASSERT_TRUE(f.app.last_save.state()->wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(read_token_with_migration(*f.app.tokens), "tok-again");
}

// The update question waits for the user on a thread of its own, which may answer after the app has ended:
// it must use nothing of the app's.
TEST(Dispatcher, TheUpdateQuestionOutlivesTheApp) {
  // Lives in a shared_ptr held by both service lambdas, so it outlives the fixture and its app.
  struct Question {
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false;
    bool answered = false;
    std::vector<std::string> opened;
  };
  auto question = std::make_shared<Question>();
  {
    Fixture f(false);
    // Reports that it was asked, then blocks until the test sets answered, holding the thread the
    // app started for it.
    f.services.ask_yes_no = [question](const std::string&, const std::string&, const std::string&,
                                       const std::string&) -> Result<bool> {
      std::unique_lock lock(question->mutex);
      question->asked = true;
      question->changed.notify_all();
      question->changed.wait(lock, [&] { return question->answered; });
      return true;
    };
    f.services.open_link = [question](const std::string& address) -> Status {
      std::lock_guard lock(question->mutex);
      question->opened.push_back(address);
      question->changed.notify_all();
      return Ok{};
    };
    // Waiting for asked before the block ends ensures the fixture is destroyed while the question
    // is still open.
    f.dispatch(Effect::OfferUpdate{"Velmora 9 is available", "What is new", "https://dl.example/9"});
    std::unique_lock lock(question->mutex);
    ASSERT_TRUE(question->changed.wait_for(lock, std::chrono::seconds(10), [&] { return question->asked; }));
  }
  // The app, its services and its run time are gone; the user says "Download" now.
  std::unique_lock lock(question->mutex);
  // Answering now has the question thread call open_link after the app is gone; only the captured
  // state may be used.
  question->answered = true;
  question->changed.notify_all();
  ASSERT_TRUE(
      question->changed.wait_for(lock, std::chrono::seconds(10), [&] { return !question->opened.empty(); }));
  EXPECT_EQ(question->opened, (Texts{"https://dl.example/9"}));
}

TEST(Dispatcher, ASwitchLeavesWhatTheOldServerSaidBeforeItToTheOldServer) {
  // The user switches from acme to beta, which has no token, and asks to pair it at once. Acme's server
  // had opened its connection and paired this computer just before the switch: those events wait behind it.
  Fixture f(true);
  // No token and a pending pairing, so that the Pair click after the switch leads to a Connect for
  // beta.
  f.app.core.token.reset();
  f.app.core.pairing = PairingState{PairingState::Asking{}};
  f.dispatch(Effect::SwitchAccount{"beta"});
  feed_event(f.app, CoreEvent{CoreEvent::MenuClicked{MenuId{MenuId::Pair{}}}});
  EXPECT_EQ(f.commands(),
            (Texts{"Disconnect", "SetServer(wss://beta-api.velmora.example/desktop)", "Connect"}));
  // The trailing number tells which connection an event came from: 0 is acme's, opened before the
  // switch, so this and the Paired after it must be ignored.
  feed_event(f.app, CoreEvent{CoreEvent::ConnectionOpened{0}});
  feed_event(f.app,
             CoreEvent{CoreEvent::FromServer{{ServerMessage::Paired{"acme-token", {"u1", "Ana"}, "d1"}}, 0}});
  // Beta keeps no token of acme's and its server is told nothing.
  EXPECT_FALSE(f.app.core.token.has_value());
  EXPECT_EQ(f.app.core.connection, ConnectionStatus::Closed);
  EXPECT_TRUE(f.commands().empty());
  // A save is waited for only if one was started; either way no token may be stored.
  if (f.app.last_save) {
    ASSERT_TRUE(f.app.last_save.state()->wait_for(std::chrono::seconds(10)));
  }
  EXPECT_FALSE(read_token_with_migration(*f.app.tokens).has_value());
  // Beta's own connection is listened to: it asks for a pairing code.
  feed_event(f.app, CoreEvent{CoreEvent::ConnectionOpened{1}});
  EXPECT_EQ(f.commands(), (Texts{"Send(pair_start)"}));
}

TEST(Dispatcher, TheAssistantsNotificationsAreShownOneAtATimeAndTheNewestWaits) {
  testing::LogCapture log;
  Fixture f(false);
  std::vector<std::string> shown;
  f.services.show_notification = [&](const std::string& title, const std::string& body) {
    shown.push_back(title + ": " + body);
  };
  // The clock is driven by the test. With spacing S, "one" shows at 1'000'000; "two" to "four"
  // wait, each newest replacing the last; a tick at 1'000'000+S-1 shows nothing and one at
  // 1'000'000+S shows "four".
  std::uint64_t now = 1'000'000;
  f.services.now_ms = [&] { return now; };
  feed_event(f.app, CoreEvent{CoreEvent::ConnectionOpened{}});
  auto agent = [&](AgentKind kind, std::string text) {
    feed_event(f.app, CoreEvent{CoreEvent::FromServer{{ServerMessage::Agent{"m-1", kind, std::move(text)}}}});
  };
  agent(AgentKind::Said, "one");
  agent(AgentKind::Suggested, "two");
  agent(AgentKind::Said, "three");
  agent(AgentKind::Suggested, "four");
  // Other notifications are never held back.
  f.dispatch(Effect::Notify{"Stopped listening", "The meeting ended in Velmora."});
  EXPECT_EQ(shown, (Texts{"Kelvaro: one", "Stopped listening: The meeting ended in Velmora."}));
  now += AGENT_NOTICE_SPACING_MS - 1;
  feed_event(f.app, CoreEvent{CoreEvent::Tick{}});
  EXPECT_EQ(shown.size(), 2u);
  now += 1;
  feed_event(f.app, CoreEvent{CoreEvent::Tick{}});
  EXPECT_EQ(shown.back(), "Kelvaro suggests: four");
  EXPECT_EQ(shown.size(), 3u);
  // None went unsaid: the log tells how many the newest replaced.
  std::size_t merged = 0;
  for (const std::string& line : log.said()) {
    // Exactly one such line, since "two" and "three" were replaced by "four".
    merged += line == "INFO 2 message(s) of Kelvaro were not shown: a newer one came before their turn";
  }
  EXPECT_EQ(merged, 1u);
  // Once its turn has come, the next one is shown at once.
  now += AGENT_NOTICE_SPACING_MS;
  agent(AgentKind::Said, "five");
  EXPECT_EQ(shown.back(), "Kelvaro: five");
}

TEST(AppLoop, EffectsAfterQuitRunAndNoLaterEventIsTaken) {
  auto runtime = std::move(Runtime::start().value());
  AppServices services;
  std::vector<std::string> printed;
  std::mutex printed_mutex;
  services.print = [&](std::string_view line) {
    std::lock_guard lock(printed_mutex);
    printed.emplace_back(line);
  };
  services.now_ms = [] { return std::uint64_t{5}; };
  // No interrupt watcher is installed, so the loop ends only through Quit.
  services.watch_interrupt = false;
  services.start_connection = [](ConnState state) {
    // A stand-in task that ends when it is told to close.
    return std::async(std::launch::async, [state = std::move(state)]() mutable {
      while (auto c = state.commands.receive()) {
        if (std::holds_alternative<ConnCommand::Close>(c.item->kind)) return;
      }
    });
  };
  auto [events, receiver] = unbounded_channel<CoreEvent>();
  // Quit is queued before a JoinResolved; the loop must run Quit's effects and then take no
  // further event.
  events.send(CoreEvent{CoreEvent::MenuClicked{MenuId{MenuId::Quit{}}}});
  events.send(CoreEvent{CoreEvent::JoinResolved{std::string("never fed")}});
  AppOptions options;
  options.headless = true;
  options.lang = "en";
  const auto folder = std::filesystem::temp_directory_path() / ("tarnix-loop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // The token store is made with an empty address, so no account's token is found.
  run_app(options, folder, std::nullopt, make_token_store("", folder), std::make_shared<EventSink>(headless_event_sink()),
          events, std::move(receiver), false, *runtime, services);
  // "never fed" would be printed only if the JoinResolved queued after Quit had been taken.
  for (const auto& line : printed) EXPECT_NE(line, "never fed");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tarnix
