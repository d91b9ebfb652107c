// The app thread "tarnix-app": builds the run time, reads the first token and runs the app loop.
#include <cstdio>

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

void print_to_stdout(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// False when the app could not run at all.
bool runtime_thread_main(AppOptions options, std::shared_ptr<DesktopPlatform> platform, EventSink sink_value,
                         Sender<CoreEvent> events, Receiver<CoreEvent> receiver) {
  auto sink = std::make_shared<EventSink>(std::move(sink_value));
  const auto post_exit = [&] {
    if (*sink) (*sink)(UiEvent{UiEvent::Exit{}});
  };
  Result<std::unique_ptr<Runtime>> built = Runtime::start();
  if (!built) {
    log_error(LOG_APP, "the app cannot start: {}", built.error().message());
    post_exit();
    return false;
  }
  std::unique_ptr<Runtime> runtime = std::move(built.value());
  const std::filesystem::path folder = token_folder(options.folders);

  bool save_at_start = false;
  if (options.accounts.empty() && options.default_account) {
    Account account = std::move(*options.default_account);
    options.default_account.reset();
    auto store = make_token_store(account.server, folder);
    if (read_token_with_migration(*store)) {
      log_info(LOG_APP, "{} becomes this computer's first account", account.name);
      options.accounts = {std::move(account)};
      options.current = 0;
      save_at_start = true;
    }
  }

  const Account* account = options.current_account();
  auto tokens = make_token_store(account ? account->server : std::string(), folder);
  std::optional<std::string> token = account ? read_token_with_migration(*tokens) : std::nullopt;

  if (options.headless && !token && !options.pair) {
    print_to_stdout("This computer is not connected to Velmora yet: run with --pair first.");
    runtime->shutdown();
    post_exit();
    return true;
  }

  AppServices services = system_app_services(*runtime, std::move(platform));
  run_app(std::move(options), folder, std::move(token), std::move(tokens), sink, std::move(events),
          std::move(receiver), save_at_start, *runtime, services);
  if (!runtime->shutdown(RUNTIME_SHUTDOWN_TIMEOUT)) {
    log_warn(LOG_APP, "some work of the app was still running at its end and was left behind");
  }
  post_exit();
  return true;
}

}  // namespace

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

Result<AppHandle> spawn_app_thread(AppOptions options, std::shared_ptr<DesktopPlatform> platform, EventSink sink) {
  auto [sender, receiver] = unbounded_channel<CoreEvent>();
  auto ended_well = std::make_shared<std::atomic<bool>>(false);
  auto body = [options = std::move(options), platform = std::move(platform), sink = std::move(sink),
               events = sender, receiver = std::make_shared<Receiver<CoreEvent>>(std::move(receiver)),
               ended_well](std::stop_token) mutable {
    try {
      ended_well->store(runtime_thread_main(std::move(options), std::move(platform), std::move(sink),
                                            std::move(events), std::move(*receiver)));
    } catch (const std::exception& e) {
      log_error(LOG_APP, "the app's thread panicked: {}", e.what());
    } catch (...) {
      log_error(LOG_APP, "the app's thread panicked");
    }
  };
  Result<NamedThread> thread = NamedThread::start("tarnix-app", std::move(body));
  if (!thread) return std::move(thread).take_error();
  AppHandle handle;
  handle.ended_well = std::move(ended_well);
  handle.events = std::move(sender);
  handle.thread.emplace(std::move(thread.value()));
  return handle;
}

bool join_app_thread(AppHandle& handle) {
  if (!handle.thread) return true;
  handle.thread->join();
  handle.thread.reset();
  handle.events.reset();
  return handle.ended_well && handle.ended_well->load();
}

}  // namespace tarnix
