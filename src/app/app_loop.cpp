// The app loop: the one place where the program's state changes.
#include <exception>

#include "app/accounts.hpp"
#include "app/app.hpp"
#include "base/log.hpp"
#include "capture/microphone.hpp"
#include "core/page_bridge.hpp"

namespace tarnix {

// Runs the whole app. It sets up the queues, starts the connection, the capture and the watchers,
// and moves everything into App. It then feeds events until the app quits or the channel ends.
// Shutdown follows a fixed order: the watchers are aborted, the capture is stopped, the connection
// is closed and the last save is awaited, each with its own timeout where one is given. Any
// exception caught is rethrown only at the very end.
void run_app(AppOptions options, std::filesystem::path token_folder, std::optional<std::string> token,
             std::shared_ptr<SharedTokenStore> tokens, std::shared_ptr<EventSink> sink, Sender<CoreEvent> events,
             Receiver<CoreEvent> receiver, bool save_at_start, Runtime& runtime, AppServices& services) {
  // The audio queue holds at most AUDIO_QUEUE_CAPACITY packets and the picture queue at most
  // PICTURE_QUEUE_CAPACITY messages, while the connection's command queue has no bound.
  auto [audio_tx, audio_rx] = bounded_channel<AudioPacket>(AUDIO_QUEUE_CAPACITY);
  auto [picture_tx, picture_rx] = bounded_channel<ClientMessage>(PICTURE_QUEUE_CAPACITY);
  auto [conn_tx, conn_rx] = unbounded_channel<ConnCommand>();

  ConnState conn_state;
  const Account* account = options.current_account();
  conn_state.url = account ? account->server : std::string();
  conn_state.commands = std::move(conn_rx);
  conn_state.audio = std::move(audio_rx);
  conn_state.pictures = std::move(picture_rx);
  conn_state.events = events;
  // The inbox handle is copied before conn_state is moved into the connection, so the app shares
  // the same inbox the connection holds.
  std::shared_ptr<ServerInbox> server_inbox = conn_state.inbox;
  std::future<void> connection = services.start_connection(std::move(conn_state));

  std::optional<CaptureThread> capture;
  // When start_capture is unset, the run goes on without a capture thread. A start that fails is
  // logged and also leaves capture empty.
  if (services.start_capture) {
    Result<CaptureThread> started = services.start_capture(audio_tx, picture_tx, events);
    if (started) {
      capture.emplace(std::move(started.value()));
    } else {
      log_error(LOG_APP, "the capture thread cannot start: {}", started.error().message());
    }
  }
  // The capture thread holds its own senders; the loop's copies must not keep the queues open.
  audio_tx.reset();
  picture_tx.reset();

  std::vector<TaskHandle> watchers;
  // The watchers hold raw pointers to services and runtime. Each watcher is aborted below, before
  // run_app returns.
  watchers.push_back(runtime.spawn([events, s = &services, r = &runtime] { return watch_calls(events, s, r); }));
  watchers.push_back(runtime.spawn([events] { return tick_every_second(events); }));
  watchers.push_back(runtime.spawn([events, s = &services, r = &runtime] { return watch_microphones(events, s, r); }));
  if (services.watch_interrupt) watchers.push_back(runtime.spawn([events] { return wait_for_interrupt(events); }));

  set_preferred_mic(options.mic);

  App app;
  // fresh_core_state reads options before the next line moves them into app, so these two lines
  // must stay in this order.
  app.core = fresh_core_state(options, std::move(token));
  app.options = std::move(options);
  app.capture = std::move(capture);
  app.token_folder = std::move(token_folder);
  app.sink = std::move(sink);
  app.conn = std::move(conn_tx);
  app.tokens = std::move(tokens);
  app.events = std::move(events);
  app.server_inbox = std::move(server_inbox);
  app.runtime = &runtime;
  app.services = &services;

  // A failure here still gets the bounded shutdown below before it ends the app thread.
  std::exception_ptr failure;
  try {
    sync_accounts_to_state(app.core, app.options);
    if (save_at_start) save_settings_in_background(app);
    if (!app.options.headless && app.sink && *app.sink) {
      (*app.sink)(UiEvent{UiEvent::SetStatus{build_page_status(app.core)}});
    }
    feed_event(app, CoreEvent{CoreEvent::Started{}});

    // The loop ends when a handled event sets app.quit, or when receive returns an empty result.
    while (!app.quit) {
      Recv<CoreEvent> next = receiver.receive();
      if (!next) break;
      feed_event(app, std::move(*next.item));
    }
  } catch (...) {
    failure = std::current_exception();
  }

  log_info(LOG_APP, "quitting");
  for (TaskHandle& watcher : watchers) watcher.abort();

  if (app.capture) {
    // The thread is moved into a shared_ptr so the blocking task owns it, even if the join times
    // out and run_app returns first.
    auto thread = std::make_shared<CaptureThread>(std::move(*app.capture));
    app.capture.reset();
    TaskHandle stopping = runtime.spawn_blocking([thread] { stop_capture_thread(*thread); });
    if (!join_with_timeout(stopping, CAPTURE_STOP_TIMEOUT)) log_warn(LOG_APP, "the captures took too long to stop");
  }

  // Close is sent only after capture has stopped, so the connection is not closed while capture is
  // still sending.
  app.conn.send(ConnCommand{ConnCommand::Close{}});
  if (connection.valid() && connection.wait_for(CONNECTION_CLOSE_TIMEOUT) != std::future_status::ready) {
    log_warn(LOG_APP, "the connection took too long to close");
  }

  // A background save still in flight gets SAVE_TIMEOUT to finish before the app thread ends.
  if (app.last_save) {
    TaskHandle save = std::move(app.last_save);
    if (!join_with_timeout(save, SAVE_TIMEOUT)) log_warn(LOG_APP, "saving took too long");
  }
  // The failure is rethrown only after all of the bounded shutdown steps above have run.
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tarnix
