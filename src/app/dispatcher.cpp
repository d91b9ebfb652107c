// Carries out the core's effects, one at a time, on the app thread.
#include <chrono>

#include "app/accounts.hpp"
#include "app/app.hpp"
#include "app/folders.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "capture/microphone.hpp"
#include "core/navigation.hpp"
#include "core/outside_text.hpp"
#include "core/overload.hpp"
#include "core/page_bridge.hpp"
#include "core/tray_menu.hpp"

namespace tarnix {

namespace {

// The kind is wrapped into a UiEvent; with no sink, or an empty one, the event is dropped without
// a word.
void post_ui(App& app, UiEvent::Kind event) {
  if (app.sink && *app.sink) (*app.sink)(UiEvent{std::move(event)});
}

// Printed lines carry texts of the server: they reach the terminal by the rule for outside text.
void print_line(App& app, std::string_view line) {
  // Quoting comes first, so control characters from the server never reach the terminal as they
  // are.
  if (app.services->print) app.services->print(quote_outside_text(line));
}

// Links come from the server and from pages: only web addresses go to the system's opener, so a "file:"
// address or a local program can never be started through it.
void open_web_address(const std::function<Status(const std::string&)>& open_link,
                      const std::string& address) {
  // The check comes before the opener is looked at, so a refused address is logged even when there
  // is no opener.
  if (!is_external_link(address)) {
    log_warn(LOG_APP, "could not open {}: not a web address", quote_outside_text(address));
    return;
  }
  // No opener set: the link is dropped silently.
  if (!open_link) return;
  const Status opened = open_link(address);
  // A failed open is only logged; the caller learns nothing.
  if (!opened) {
    log_warn(LOG_APP, "could not open {}: {}", quote_outside_text(address),
             quote_outside_text(opened.error().message()));
  }
}

// Save and token tasks run one at a time, in the order they were started: each waits for the one before.
template <class Job>
void chain_task(App& app, Job job) {
  // The previous task's handle is moved into the new job, and the new handle replaces it, so each
  // job waits for the one started just before it; the job runs after that wait whatever the
  // earlier one's outcome.
  TaskHandle previous = std::move(app.last_save);
  app.last_save = app.runtime->spawn_blocking([previous, job = std::move(job)]() mutable {
    if (previous) previous.state()->wait_for(std::chrono::hours(24 * 365));
    job();
  });
}

// What the update question needs, copied: the question outlives the app when the user answers after
// quitting, so it must not reach back into the app's services.
struct UpdateQuestion {
  // Each member is held by value with the type of the matching AppServices member, so the detached
  // thread reads no field of the app.
  decltype(AppServices::ask_yes_no) ask_yes_no;
  decltype(AppServices::show_notification) show_notification;
  decltype(AppServices::open_link) open_link;
};

void ask_about_update(const UpdateQuestion& services, const std::string& title, const std::string& body,
                      const std::string& address) {
  // Any exception from the services is caught and logged, so none leaves the detached thread.
  try {
    if (!services.ask_yes_no) return;
    const Result<bool> answer = services.ask_yes_no(title, body, "Download", "Later");
    // When the question cannot be asked, the same title and body still reach the user as a
    // notification.
    if (!answer) {
      log_warn(LOG_APP, "could not ask about the update: {}", answer.error().message());
      if (services.show_notification) services.show_notification(title, body);
      return;
    }
    if (answer.value()) {
      // A yes still goes through the web-address check, so an update address that is not one is
      // refused.
      open_web_address(services.open_link, address);
    } else {
      log_info(LOG_APP, "the update was left for later");
    }
  } catch (const std::exception& e) {
    log_warn(LOG_APP, "could not ask about the update: {}", e.what());
  }
}

// The generation of the server that a connection's event belongs to; none for every other event.
std::optional<std::uint64_t> connection_generation(const CoreEvent& event) {
  using R = std::optional<std::uint64_t>;
  // Only the three connection events carry a generation; the generic lambda gives none to every
  // other kind.
  return std::visit(Overload{
                        [](const CoreEvent::ConnectionOpened& e) -> R { return e.generation; },
                        [](const CoreEvent::ConnectionLost& e) -> R { return e.generation; },
                        [](const CoreEvent::FromServer& e) -> R { return e.generation; },
                        [](const auto&) -> R { return std::nullopt; },
                    },
                    event.kind);
}

void show_agent_notice(App& app, const AgentNotice& notice) {
  // A nonzero count of notices the newer one replaced is logged before the shown one.
  if (const std::uint64_t merged = app.agent_notices.take_merged()) {
    log_info(LOG_APP, "{} message(s) of Kelvaro were not shown: a newer one came before their turn", merged);
  }
  log_info(LOG_APP, "notification: {}: {}", quote_outside_text(notice.title),
           quote_outside_text(notice.body));
  if (app.services->show_notification) app.services->show_notification(notice.title, notice.body);
}

}  // namespace

std::uint64_t system_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before the epoch gives 0 rather than a negative value cast to a huge unsigned one.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

CoreState fresh_core_state(const AppOptions& options, std::optional<std::string> token) {
  CoreState core;
  core.start_listen_target = options.listen;
  core.listen_for_ms = options.for_ms;
  core.pair_at_start = options.pair;
  core.one_shot = options.quit_when_done;
  core.show_window_at_start = options.show_window_at_start;
  core.device = Device{options.device_name, options.os, options.version};
  const Account* account = options.current_account();
  core.web_url = account ? account->web : std::string();
  core.language = options.lang;
  // A project given in the options wins over the current account's; with neither, it stays absent.
  core.project_id = options.project ? options.project : (account ? account->project : std::nullopt);
  core.microphone = options.mic;
  core.capture_screen = options.screen;
  core.auto_listen = options.auto_listen;
  core.token = std::move(token);
  return core;
}

void feed_event(App& app, CoreEvent event) {
  // Marked taken before the generation check, so a stale server event that is then dropped still
  // counts as taken.
  if (app.server_inbox && std::holds_alternative<CoreEvent::FromServer>(event.kind))
    app.server_inbox->taken();
  // One time is read per event and used by every effect it causes and by the notice check at the
  // end.
  const std::uint64_t now = app.services->now_ms ? app.services->now_ms() : system_now_ms();
  // After one switch_account the generation moves from N to N+1, so a ConnectionLost still queued
  // with N is dropped here.
  if (const auto generation = connection_generation(event);
      generation && *generation != app.server_generation) {
    // Queued before the last change of server: it must not reach the state of the new one.
    log_debug(LOG_APP, "an event of the server before the current one is dropped");
    return;
  }
  std::vector<Effect> effects = handle_event(app.core, std::move(event), now);
  for (Effect& effect : effects) {
    // The debug text is built only when debug logging is on.
    if (log_enabled(LogLevel::Debug)) log_debug(LOG_APP, "{}", quote_outside_text(effect_debug(effect)));
    dispatch_effect(app, now, std::move(effect));
  }
  // A held-back agent notice whose time has come is shown after the effects, even for an event
  // that caused none.
  if (auto notice = app.agent_notices.due(now)) show_agent_notice(app, *notice);
}

void send_to_connection(App& app, ConnCommand command) {
  // A refused send is logged and the command is lost.
  if (!app.conn.send(std::move(command))) log_error(LOG_APP, "the connection's task is gone");
}

void send_to_capture(App& app, CaptureCommand command) {
  if (!app.capture) {
    log_error(LOG_APP, "nothing can be captured: the capture thread did not start");
    return;
  }
  send_capture_command(*app.capture, std::move(command));
}

void save_settings_in_background(App& app) {
  if (!saves_settings(app.options)) return;
  const std::filesystem::path target = settings_file_path(*app.options.folders);
  // The settings are taken from the state now, on the app thread, so a later change of the core
  // cannot alter what this save writes.
  Config settings = settings_for_save(app.options, app.core);
  set_preferred_mic(app.core.microphone);
  chain_task(app, [settings = std::move(settings), target] { save_settings_job(settings, target); });
}

void switch_account(App& app, std::size_t index) {
  if (app.options.current == index) {
    // Choosing the current account only raises the window.
    dispatch_effect(app, 0, Effect{Effect::ShowWindow{}});
    return;
  }
  if (app.core.listening) {
    log_warn(LOG_APP, "not changing account while listening");
    return;
  }
  // A copy is taken; at() throws std::out_of_range for an index past the end.
  const Account account = app.options.accounts.at(index);
  log_info(LOG_APP, "going to the account {} ({})", account.name, account.server);
  send_to_connection(app, ConnCommand{ConnCommand::Disconnect{}});
  send_to_connection(app, ConnCommand{ConnCommand::SetServer{account.server}});
  // Bumped after the old connection is told to disconnect, so its events still in the queue are
  // dropped by feed_event.
  ++app.server_generation;
  app.tokens = make_token_store(account.server, app.token_folder);
  TokenLookup found = look_up_token_with_migration(*app.tokens);
  // The keychain warning is shown only with a desktop; headless runs go on without it.
  if (found.unanswered && !app.options.headless) tell_keychain_did_not_answer(*app.services);
  std::optional<std::string> token = std::move(found.token);

  // Only device and user preferences carry over; every other field, connection and listening state
  // included, starts from its default.
  CoreState fresh;
  fresh.device = app.core.device;
  fresh.show_window_at_start = app.core.show_window_at_start;
  fresh.language = app.core.language;
  fresh.microphone = app.core.microphone;
  fresh.capture_screen = app.core.capture_screen;
  fresh.auto_listen = app.core.auto_listen;
  // The microphone watcher only reports changes: keep the list the core already knows, or the tray's
  // microphone menu would stay empty until a microphone is plugged in or out.
  fresh.microphones = app.core.microphones;
  fresh.web_url = account.web;
  fresh.project_id = account.project;
  fresh.token = std::move(token);
  app.core = std::move(fresh);
  app.options.current = index;

  sync_accounts_to_state(app.core, app.options);
  save_settings_in_background(app);
  // The Started event lets the core begin again, now for the new account and its token.
  feed_event(app, CoreEvent{CoreEvent::Started{}});
}

void dispatch_effect(App& app, std::uint64_t now, Effect effect) {
  using E = Effect;
  const bool headless = app.options.headless;
  AppServices& services = *app.services;
  // Effects run on the calling thread in order, except opening a browser and the update question,
  // which get their own threads, and the saves and token writes, which go to the chain of tasks.
  std::visit(
      Overload{
          [&](E::Connect&) { send_to_connection(app, {ConnCommand::Connect{}}); },
          [&](E::Disconnect&) { send_to_connection(app, {ConnCommand::Disconnect{}}); },
          [&](E::Send& e) { send_to_connection(app, {ConnCommand::Send{std::move(e.message)}}); },
          [&](E::Stream& e) { send_to_connection(app, {ConnCommand::Stream{e.on}}); },
          [&](E::StartListening& e) {
            send_to_capture(app, {CaptureCommand::StartListening{e.session, std::move(e.call), e.screen}});
          },
          [&](E::StartScreen& e) { send_to_capture(app, {CaptureCommand::StartScreen{e.session, std::move(e.call)}}); },
          [&](E::StopScreen& e) { send_to_capture(app, {CaptureCommand::StopScreen{e.session}}); },
          [&](E::StopListening&) { send_to_capture(app, {CaptureCommand::StopListening{}}); },
          [&](E::OpenBrowser& e) {
            if (headless) {
              // Headless runs print the address for the user to open.
              print_line(app, "Open " + e.url);
              return;
            }
            // Not a job of the run time: the opener may wait for as long as the browser stays open (xdg-open
            // runs some browsers in the foreground), and the quit must not wait for it.
            const Status started = start_detached_thread(
                "", [open_link = services.open_link, url = e.url] { open_web_address(open_link, url); });
            // A thread that cannot be started is logged; the link is not opened.
            if (!started) {
              log_warn(LOG_APP, "could not open {}: {}", quote_outside_text(e.url),
                       started.error().message());
            }
          },
          [&](E::Notify& e) {
            if (headless) {
              print_line(app, e.title + ": " + e.body);
              return;
            }
            // Agent messages go through the notice queue: `offer` returns the one to show now, if
            // any, and may hold or merge the rest.
            if (is_agent_notification(e)) {
              if (auto shown = app.agent_notices.offer(now, {std::move(e.title), std::move(e.body)})) {
                show_agent_notice(app, *shown);
              }
              return;
            }
            log_info(LOG_APP, "notification: {}: {}", quote_outside_text(e.title),
                     quote_outside_text(e.body));
            if (services.show_notification) services.show_notification(e.title, e.body);
          },
          [&](E::OfferUpdate& e) {
            if (headless) {
              print_line(app, e.title + ": " + e.url);
              return;
            }
            log_info(LOG_APP, "offering an update: {}: {}", quote_outside_text(e.title),
                     quote_outside_text(e.url));
            // The services are copied into UpdateQuestion and the texts moved, so the thread can
            // outlive the app.
            const Status started = start_detached_thread(
                "", [question =
                         UpdateQuestion{services.ask_yes_no, services.show_notification, services.open_link},
                     title = std::move(e.title), body = std::move(e.body),
                     url = std::move(e.url)] { ask_about_update(question, title, body, url); });
            if (!started) log_warn(LOG_APP, "could not ask about the update: {}", started.error().message());
          },
          [&](E::Log& e) {
            if (headless) {
              print_line(app, e.text);
            } else {
              log_info(LOG_APP, "{}", quote_outside_text(e.text));
            }
          },
          [&](E::SaveSettings&) { save_settings_in_background(app); },
          [&](E::SaveToken& e) {
            // The token store is captured now, so a later switch of account that replaces
            // app.tokens does not change which store this write goes to.
            chain_task(app, [tokens = app.tokens, token = std::move(e.token)] { keep_token_locked(*tokens, token); });
          },
          [&](E::ForgetToken&) { chain_task(app, [tokens = app.tokens] { forget_token_locked(*tokens); }); },
          [&](E::RefreshTray&) {
            if (headless) return;
            // Menu and page status are built from the same state and time, so they agree.
            post_ui(app, UiEvent::SetTray{build_menu(app.core, now)});
            post_ui(app, UiEvent::SetStatus{build_page_status(app.core)});
          },
          [&](E::ShowWindow&) {
            if (!headless) post_ui(app, UiEvent::Raise{});
          },
          [&](E::ShowJoin&) {
            if (!headless) post_ui(app, UiEvent::OpenJoinPage{});
          },
          [&](E::SwitchAccount& e) {
            // A name that matches no account does nothing.
            if (auto index = find_account_by_name(app.options.accounts, e.name)) switch_account(app, *index);
          },
          [&](E::Join& e) {
            // A known address switches to its account; otherwise a probe is started whose outcome
            // comes back through app.events.
            if (auto index = find_account_for_join(app.options.accounts, e.address)) {
              switch_account(app, *index);
              return;
            }
            if (!services.start_probe) return;
            std::string label = probe_label(e.address);
            services.start_probe(ProbeRequest{std::move(e.address), std::move(label), app.events});
          },
          [&](E::Add& e) {
            if (app.options.one_server) {
              post_ui(app, UiEvent::JoinError{"This run of the app is for one server only (--server)."});
              return;
            }
            log_info(LOG_APP, "{} is added as an account ({})", e.address.name, e.address.server);
            // add_account gives the index of the new or matching account, and the switch saves the
            // settings.
            switch_account(app, add_account(app.options.accounts, e.address));
          },
          [&](E::JoinRefused& e) {
            if (headless) {
              print_line(app, e.text);
            } else {
              post_ui(app, UiEvent::JoinError{std::move(e.text)});
            }
          },
          [&](E::SaveWeb& e) {
            // Without a current account the address is dropped.
            if (!app.options.current_account()) return;
            app.options.accounts[*app.options.current].web = std::move(e.url);
            save_settings_in_background(app);
          },
          [&](E::WebTicket& e) {
            // The reply's success flag is the opposite of `refused`.
            if (!headless) post_ui(app, UiEvent::PageReply{e.id, !e.refused, std::move(e.text)});
          },
          [&](E::Quit&) { app.quit = true; },
      },
      effect.kind);
}

}  // namespace tarnix
