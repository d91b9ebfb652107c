// The app thread "tarnix-app": builds the run time, reads the first token and runs the app loop.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "app/accounts.hpp"
#include "app/app.hpp"
#include "app/folders.hpp"
#include "base/log.hpp"
#include "capture/microphone.hpp"
#include "platform/facilities.hpp"
#include "platform/open_link.hpp"
#include "shell/notifications.hpp"

namespace tarnix {

namespace {

// The line and its newline go out in one fwrite and are flushed at once, so a script reading a
// pipe sees each line as soon as it is printed.
void print_to_stdout(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The headless run's failure when the keychain did not answer: the token may be there, so this is no
// "not paired" and no normal end either.
Error keychain_silent_error(const std::string& text) {
  return Error(
      fmt::format("the system keychain did not answer ({}), so this computer's token cannot be read: "
                  "unlock the keychain and try again",
                  text));
}

// An error when the app could not run at all or ended by a failure.
Status runtime_thread_main(AppOptions options, std::shared_ptr<DesktopPlatform> platform,
                           EventSink sink_value, Sender<CoreEvent> events, Receiver<CoreEvent> receiver) {
  // The sink is shared so that run_app and post_exit reach the same callable. post_exit sends Exit
  // only when that callable is set.
  auto sink = std::make_shared<EventSink>(std::move(sink_value));
  const auto post_exit = [&] {
    if (*sink) (*sink)(UiEvent{UiEvent::Exit{}});
  };
  // When the runtime cannot start, Exit is still posted so the window's event loop ends, and the
  // caller gets an error.
  Result<std::unique_ptr<Runtime>> built = Runtime::start();
  if (!built) {
    log_error(LOG_APP, "the app cannot start: {}", built.error().message());
    post_exit();
    return Error("the app could not run");
  }
  std::unique_ptr<Runtime> runtime = std::move(built.value());
  const std::filesystem::path folder = token_folder(options.folders);

  std::optional<std::string> keychain_silent;
  bool save_at_start = false;
  // With no saved accounts, the default server becomes the first account only if a token for it is
  // already stored. In that case save_at_start makes run_app write the settings. The keychain's
  // silence is recorded either way.
  if (options.accounts.empty() && options.default_account) {
    Account account = std::move(*options.default_account);
    options.default_account.reset();
    auto store = make_token_store(account.server, folder);
    TokenLookup adopted = look_up_token_with_migration(*store);
    if (adopted.token) {
      log_info(LOG_APP, "{} becomes this computer's first account", account.name);
      options.accounts = {std::move(account)};
      options.current = 0;
      save_at_start = true;
    }
    keychain_silent = std::move(adopted.unanswered);
  }

  const Account* account = options.current_account();
  // A store is made even with no account, using an empty server, so run_app always gets one; the
  // token is looked up only when there is an account.
  auto tokens = make_token_store(account ? account->server : std::string(), folder);
  TokenLookup first = account ? look_up_token_with_migration(*tokens) : TokenLookup{};
  // A silence reported by this lookup replaces the one from the adoption step above.
  if (first.unanswered) keychain_silent = first.unanswered;
  std::optional<std::string> token = std::move(first.token);

  // A headless run with no token and no `--pair` has nothing to do, so it ends before any services
  // start. A silent keychain makes this an error, since the token may exist; otherwise the run
  // prints the hint and succeeds.
  if (options.headless && !token && !options.pair) {
    runtime->shutdown();
    post_exit();
    if (keychain_silent) return keychain_silent_error(*keychain_silent);
    print_to_stdout("This computer is not connected to Velmora yet: run with --pair first.");
    return Ok{};
  }

  AppServices services = system_app_services(*runtime, std::move(platform));
  // Only desktop runs get the notification. A headless run that reaches this point goes on and
  // shows nothing.
  if (keychain_silent && !options.headless) tell_keychain_did_not_answer(services);
  std::shared_ptr<EventSink> app_sink = sink;
#ifdef TARNIX_TEST_SEAMS
  // Test builds only: the app thread fails as an unexpected exception would, at the app's first post to the
  // window's event loop (desktop runs), while its tasks and threads run.
  if (const char* fail = std::getenv("TARNIX_TEST_FAIL_APP_THREAD"); fail != nullptr && *fail != '\0') {
    app_sink = std::make_shared<EventSink>(
        [](UiEvent) { throw std::runtime_error("the app thread was made to fail for a test"); });
  }
#endif
  // run_app blocks until the app loop and its shutdown end. An exception from it skips the steps
  // below, and spawn_app_thread's handler posts Exit instead.
  run_app(std::move(options), folder, std::move(token), std::move(tokens), app_sink, std::move(events),
          std::move(receiver), save_at_start, *runtime, services);
  // Work still running after RUNTIME_SHUTDOWN_TIMEOUT is left behind, and only a warning records
  // it.
  if (!runtime->shutdown(RUNTIME_SHUTDOWN_TIMEOUT)) {
    log_warn(LOG_APP, "some work of the app was still running at its end and was left behind");
  }
  post_exit();
  return Ok{};
}

}  // namespace

// The connection and probe tasks run on the runtime's executor, captured by value. The capture
// thread gets the platform.
AppServices system_app_services(Runtime& runtime, std::shared_ptr<DesktopPlatform> platform) {
  AppServices services;
  services.platform = platform;
  const auto executor = runtime.executor();
  services.start_connection = [executor](ConnState state) {
    return spawn_connection(executor, std::move(state), NetEnv::system());
  };
  services.start_capture = [platform](Sender<AudioPacket> audio, Sender<ClientMessage> pictures,
                                      Sender<CoreEvent> events) {
    return start_capture_thread(platform, std::move(audio), std::move(pictures), std::move(events));
  };
  services.start_probe = [executor](ProbeRequest request) {
    spawn_probe(executor, std::move(request), NetEnv::system());
  };
  services.list_mics = [] {
    // Without an audio input facility the microphone list is empty.
    auto layer = system_facilities().audio_input;
    return layer ? list_mics(*layer) : std::vector<std::string>{};
  };
  services.open_link = open_in_default_browser;
  // Desktop runs only: a headless run prints instead and never asks.
  services.show_notification = [](const std::string& title, const std::string& body) {
    spawn_notification(title, body);
  };
  services.ask_yes_no = [](const std::string& title, const std::string& text, const std::string& yes,
                           const std::string& no) { return ask_yes_no(title, text, yes, no); };
  services.print = print_to_stdout;
  services.now_ms = system_now_ms;
  return services;
}

void tell_keychain_did_not_answer(const AppServices& services) {
  const std::string title = "The system keychain did not answer";
  const std::string body =
      "Velmora starts signed out because it could not read its sign-in in time. Unlock the keychain, then "
      "start Velmora again.";
  log_info(LOG_APP, "notification: {}: {}", title, body);
  if (services.show_notification) services.show_notification(title, body);
}

// The outcome goes into the shared AppEnding, which join_app_thread reads after the join. The
// sender is kept in the handle so other threads can post events.
Result<AppHandle> spawn_app_thread(AppOptions options, std::shared_ptr<DesktopPlatform> platform, EventSink sink) {
  auto [sender, receiver] = unbounded_channel<CoreEvent>();
  auto ending = std::make_shared<AppEnding>();
  auto body = [options = std::move(options), platform = std::move(platform), sink = std::move(sink),
               events = sender, receiver = std::make_shared<Receiver<CoreEvent>>(std::move(receiver)),
               ending](std::stop_token) mutable {
    // The event loop ends the process only on Exit: a failure must post it too, or a dead app would leave
    // the tray standing, its Quit posting into a closed queue.
    const EventSink exit_sink = sink;
    try {
      ending->outcome = runtime_thread_main(std::move(options), std::move(platform), std::move(sink),
                                            std::move(events), std::move(*receiver));
      // Each return path of runtime_thread_main has already posted Exit, so only the exception
      // paths below post it here.
      return;
    } catch (const std::exception& e) {
      log_error(LOG_APP, "the app's thread panicked: {}", e.what());
    } catch (...) {
      log_error(LOG_APP, "the app's thread panicked");
    }
    ending->outcome = Error("the app could not run");
    if (exit_sink) exit_sink(UiEvent{UiEvent::Exit{}});
  };
  Result<NamedThread> thread = NamedThread::start("tarnix-app", std::move(body));
  // If the thread cannot start, the body never runs and no Exit is posted: the caller gets the
  // error.
  if (!thread) return std::move(thread).take_error();
  AppHandle handle;
  handle.ending = std::move(ending);
  handle.events = std::move(sender);
  handle.thread.emplace(std::move(thread.value()));
  return handle;
}

// A second call returns Ok, since the thread is reset after the first join. The handle's sender is
// dropped only once the thread has ended.
Status join_app_thread(AppHandle& handle) {
  if (!handle.thread) return Ok{};
  handle.thread->join();
  handle.thread.reset();
  handle.events.reset();
  if (!handle.ending) return Ok{};
  return handle.ending->outcome;
}

}  // namespace tarnix
