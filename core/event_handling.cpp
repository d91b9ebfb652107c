/*
 * Runs the core's state machine: handle_event takes one event, changes CoreState in place and
 * returns the effects that follow from it, in the order they were emitted, for the caller to carry
 * out. Each event kind goes to its own handler, and menu clicks are dispatched a second time by
 * their MenuId kind. Most handlers read and change the same few things: the connection status, the
 * pairing state, the token, the listening session and the web-ticket queues. Most paths end with
 * RefreshTray so the tray can show the new state. close_connection and forget_connection are where
 * losing the server is handled: the status becomes Closed, the meeting flags of a session are
 * cleared and tickets are refused through refuse_tickets_connection_dropped.
 */
#include "core/state.hpp"

#include <algorithm>

#include "core/addresses.hpp"
#include "core/overload.hpp"

namespace tarnix {

namespace {

// Every handler adds its results through this, so effects keep the order in which the rules
// produced them.
void emit(std::vector<Effect>& effects, Effect::Kind kind) { effects.push_back(Effect{std::move(kind)}); }

// A linear search by id over the projects the state holds.
bool has_project(const CoreState& state, const std::string& id) {
  return std::any_of(state.projects.begin(), state.projects.end(), [&](const Project& p) { return p.id == id; });
}

// pair_at_start wins over a stored token: that token is dropped and pairing starts over instead of
// connecting with it.
void on_started(CoreState& state, std::vector<Effect>& effects) {
  if (state.pair_at_start) {
    const bool had_token = state.token.has_value();
    // The reset must come before start_pairing, which does nothing while a token is set;
    // ForgetToken is emitted only when there was a token to forget.
    state.token.reset();
    if (had_token) emit(effects, Effect::ForgetToken{});
    // Without an account there is no server to pair with: ask for one instead of connecting nowhere.
    if (state.account) {
      start_pairing(state, effects);
    } else {
      emit(effects, Effect::ShowJoin{});
    }
  } else if (state.token) {
    emit(effects, Effect::Connect{});
  }
  // The window and the tray refresh do not depend on which branch ran above.
  if (state.show_window_at_start) emit(effects, Effect::ShowWindow{});
  emit(effects, Effect::RefreshTray{});
}

// The status becomes Open, not Ready, so waiting web tickets are not yet sent (on_ticket_requested
// sends only when Ready).
void on_connection_opened(CoreState& state, std::vector<Effect>& effects) {
  state.connection = ConnectionStatus::Open;
  // A token means the computer is paired and introduces itself; with no token, a pairing under way
  // asks for a code; with neither there is nothing to say, so the connection is closed again.
  if (state.token) {
    emit(effects, Effect::Send{{ClientMessage::Hello{*state.token, state.device}}});
  } else if (!state.pairing.is_none()) {
    emit(effects, Effect::Send{{ClientMessage::PairStart{state.device}}});
  } else {
    close_connection(state, effects);
  }
  emit(effects, Effect::RefreshTray{});
}

// What losing the connection means to the rules, whether the socket dropped or the core gave it up.
void forget_connection(CoreState& state, std::vector<Effect>& effects) {
  // A session survives the loss, but both of its meeting flags go back to false so nothing from
  // the lost connection carries over.
  state.connection = ConnectionStatus::Closed;
  if (state.listening) {
    state.listening->meeting_asked = false;
    state.listening->meeting_confirmed = false;
  }
  refuse_tickets_connection_dropped(state, effects);
}

void on_connection_lost(CoreState& state, std::vector<Effect>& effects) {
  forget_connection(state, effects);
  emit(effects, Effect::RefreshTray{});
}

void on_microphones_changed(CoreState& state, std::vector<std::string> names, std::vector<Effect>& effects) {
  // An unchanged list emits nothing, so repeated reports of the same microphones cause no tray
  // refresh.
  if (names == state.microphones) return;
  state.microphones = std::move(names);
  emit(effects, Effect::RefreshTray{});
}

// Shared by the Join menu and on_join_resolved, so both refusals read the same.
constexpr const char* STOP_LISTENING_FIRST = "Stop listening to the call first, then add the account.";

// The result holds either the resolved address or the text of why the name was refused.
void on_join_resolved(CoreState& state, CoreEvent::JoinResolved resolved, std::vector<Effect>& effects) {
  if (auto* address = std::get_if<AccountAddress>(&resolved.result)) {
    // Listening is checked again here because a session may have started while the name was being
    // resolved.
    if (state.listening) {
      emit(effects, Effect::JoinRefused{STOP_LISTENING_FIRST});
    } else {
      emit(effects, Effect::Add{std::move(*address)});
    }
    return;
  }
  emit(effects, Effect::JoinRefused{std::move(std::get<std::string>(resolved.result))});
}

void on_tick(CoreState& state, std::uint64_t now, std::vector<Effect>& effects) {
  // Only a pairing that already shows a code can expire; once now reaches expires_at the pairing
  // is cleared and the connection closed, and a one-shot run quits.
  if (const auto* code = std::get_if<PairingState::Code>(&state.pairing.kind); code && now >= code->expires_at) {
    state.pairing = {};
    close_connection(state, effects);
    emit(effects, Effect::Notify{"The pairing code expired",
                                 "Choose \u201cConnect to Velmora\u2026\u201d to get a new one."});
    emit(effects, Effect::RefreshTray{});
    if (state.one_shot) emit(effects, Effect::Quit{});
  }
  if (state.listening) {
    // A session with an end time stops once now reaches it.
    if (state.listening->ends_at && now >= *state.listening->ends_at) {
      stop_listening(state, now, {StopReason::TimeUp{}}, effects);
    }
    // state.listening is tested again because stop_listening above may have ended the session; a
    // call missing for more than 59999 ms ends it, so missing since 1000 and now 61000 (60000 ms)
    // stops it.
    if (state.listening && state.listening->call_missing_since &&
        elapsed_ms(now, *state.listening->call_missing_since) > 59'999) {
      stop_listening(state, now, {StopReason::CallEnded{}}, effects);
    }
  }
  if (state.quit_at && now >= *state.quit_at) {
    // A session may have started since the quit was set (auto-listen, a call of the start-up target).
    state.quit_at.reset();
    quit_after_stopping(state, now, effects);
  }
  // While listening the tray is refreshed on every tick; otherwise only the branches above refresh
  // it.
  if (state.listening) emit(effects, Effect::RefreshTray{});
}

void on_ticket_requested(CoreState& state, std::uint64_t id, std::vector<Effect>& effects) {
  // Without a token there is nothing to ask the server, so the request is refused at once.
  if (!state.token) {
    emit(effects, Effect::WebTicket{id, true, "This computer is not connected to Velmora yet."});
    return;
  }
  // At most 8 requests are kept: with 8 already held, the oldest waiting one is refused, or the
  // oldest in flight when none wait, before the new one joins; 3 waiting and 5 in flight drop the
  // oldest waiting one.
  if (state.waiting_tickets.size() + state.tickets_in_flight.size() > 7) {
    auto& queue = state.waiting_tickets.empty() ? state.tickets_in_flight : state.waiting_tickets;
    const std::uint64_t oldest = queue.front();
    queue.pop_front();
    emit(effects, Effect::WebTicket{oldest, true, "Too many sign-ins were waiting."});
  }
  state.waiting_tickets.push_back(id);
  if (state.connection == ConnectionStatus::Ready) request_web_tickets(state, effects);
}

void on_menu(CoreState& state, std::uint64_t now, MenuId id, std::vector<Effect>& effects) {
  // Taken before dispatch so the account handlers see whether a session was going when the click
  // came.
  const bool listening = state.listening.has_value();
  std::visit(
      Overload{
          [&](MenuId::Pair&) {
            // Pairing needs an account to pair with, so without one the join form is shown
            // instead.
            if (!state.account) {
              emit(effects, Effect::ShowJoin{});
            } else {
              start_pairing(state, effects);
            }
          },
          [&](MenuId::Cancel&) {
            // Cancel does nothing unless pairing is under way; otherwise it clears pairing and
            // closes the connection opened for it.
            if (state.pairing.is_none()) return;
            state.pairing = {};
            close_connection(state, effects);
            emit(effects, Effect::RefreshTray{});
          },
          [&](MenuId::PairPage&) {
            // The approval page needs a code, so nothing opens while pairing is still asking for
            // one.
            if (const auto* code = std::get_if<PairingState::Code>(&state.pairing.kind)) {
              emit(effects, Effect::OpenBrowser{approval_page_url(state.web_url, code->code)});
            }
          },
          [&](MenuId::Listen& l) {
            // The call is looked up by pid among the calls listed now; a pid whose call has gone
            // since the menu was built is ignored.
            const auto it = std::find_if(state.calls.begin(), state.calls.end(),
                                         [&](const DetectedCall& c) { return c.pid == l.pid; });
            if (it != state.calls.end()) start_listening(state, now, *it, effects);
          },
          [&](MenuId::ListenSystem&) { start_listening(state, now, std::nullopt, effects); },
          [&](MenuId::Stop&) { stop_listening(state, now, {StopReason::UserStopped{}}, effects); },
          [&](MenuId::Project& p) {
            // An id that is not among the projects, or the current one, is ignored, so settings
            // are saved only on a real change.
            if (!has_project(state, p.id) || state.project_id == p.id) return;
            state.project_id = std::move(p.id);
            emit(effects, Effect::SaveSettings{});
            emit(effects, Effect::RefreshTray{});
          },
          [&](MenuId::Lang& l) {
            // An empty code or the current language changes nothing.
            if (l.code.empty() || l.code == state.language) return;
            state.language = std::move(l.code);
            emit(effects, Effect::SaveSettings{});
            emit(effects, Effect::RefreshTray{});
          },
          [&](MenuId::Screen&) {
            // The setting is saved either way, but screen capture is started or stopped only for a
            // session that follows a call.
            state.capture_screen = !state.capture_screen;
            emit(effects, Effect::SaveSettings{});
            if (state.listening && state.listening->call) {
              if (state.capture_screen) {
                emit(effects, Effect::StartScreen{state.listening->session, *state.listening->call});
              } else {
                emit(effects, Effect::StopScreen{state.listening->session});
              }
            }
            emit(effects, Effect::RefreshTray{});
          },
          [&](MenuId::Auto&) {
            state.auto_listen = !state.auto_listen;
            emit(effects, Effect::SaveSettings{});
            emit(effects, Effect::RefreshTray{});
          },
          [&](MenuId::Mic& m) {
            // Choosing the current microphone saves nothing.
            if (m.name == state.microphone) return;
            state.microphone = std::move(m.name);
            emit(effects, Effect::SaveSettings{});
            emit(effects, Effect::RefreshTray{});
          },
          [&](MenuId::Open&) {
            // With show_window_at_start the app window is shown; otherwise the web app opens in
            // the browser.
            if (state.show_window_at_start) {
              emit(effects, Effect::ShowWindow{});
            } else {
              emit(effects, Effect::OpenBrowser{web_url_from_address(state.web_url)});
            }
          },
          [&](MenuId::Update&) {
            // Does nothing unless an update is on offer.
            if (state.offered_update) emit(effects, Effect::OpenBrowser{state.offered_update->url});
          },
          [&](MenuId::Account& a) {
            // The current account just shows the window; changing account waits until listening
            // stops; a name not in account_names is ignored.
            if (state.account && *state.account == a.name) {
              emit(effects, Effect::ShowWindow{});
            } else if (listening) {
              emit(effects, Effect::Notify{"Still listening to a call", "Stop listening first, then change account."});
            } else if (std::find(state.account_names.begin(), state.account_names.end(), a.name) !=
                       state.account_names.end()) {
              emit(effects, Effect::SwitchAccount{std::move(a.name)});
            }
          },
          [&](MenuId::AccountAdd&) {
            // Adding an account while listening is refused with a notice instead of the join form.
            if (listening) {
              emit(effects, Effect::Notify{"Still listening to a call", "Stop listening first, then add an account."});
            } else {
              emit(effects, Effect::ShowJoin{});
            }
          },
          [&](MenuId::Join& j) {
            if (listening) {
              emit(effects, Effect::JoinRefused{STOP_LISTENING_FIRST});
              return;
            }
            // The name is checked locally first; its error text becomes the refusal shown in the
            // join form.
            auto parsed = parse_join_name(j.name);
            if (auto* error = std::get_if<std::string>(&parsed)) {
              emit(effects, Effect::JoinRefused{std::move(*error)});
              return;
            }
            auto& address = std::get<AccountAddress>(parsed);
            // Joining the account already in use only shows the window.
            if (state.account && address.name == *state.account) {
              emit(effects, Effect::ShowWindow{});
            } else {
              emit(effects, Effect::Join{std::move(address)});
            }
          },
          [&](MenuId::SignOut&) {
            // Signing out without a token does nothing.
            if (!state.token) return;
            // The session stops before the token, user and projects are cleared, and tickets are
            // refused before the connection closes.
            stop_listening(state, now, {StopReason::SigningOut{}}, effects);
            state.token.reset();
            state.user.reset();
            state.projects.clear();
            refuse_all_tickets(state, "This computer was disconnected from Velmora.", effects);
            emit(effects, Effect::ForgetToken{});
            close_connection(state, effects);
            emit(effects, Effect::RefreshTray{});
          },
          [&](MenuId::Quit&) { quit_after_stopping(state, now, effects); },
      },
      id.kind);
}

}  // namespace

// Each event is handled against the state as the previous event left it; the returned effects are
// everything this event caused.
std::vector<Effect> handle_event(CoreState& state, CoreEvent event, std::uint64_t now) {
  std::vector<Effect> effects;
  std::visit(Overload{
                 [&](CoreEvent::Started&) { on_started(state, effects); },
                 [&](CoreEvent::MenuClicked& e) { on_menu(state, now, std::move(e.id), effects); },
                 [&](CoreEvent::ConnectionOpened&) { on_connection_opened(state, effects); },
                 [&](CoreEvent::ConnectionLost&) { on_connection_lost(state, effects); },
                 [&](CoreEvent::FromServer& e) {
                   // A message of a connection the core already gave up (cancel, sign-out, account
                   // switch) must not touch the state: it may belong to another server or user.
                   if (state.connection == ConnectionStatus::Closed) return;
                   on_server_message(state, now, std::move(e.message), effects);
                 },
                 [&](CoreEvent::CallsChanged& e) { on_calls_changed(state, now, std::move(e.calls), effects); },
                 [&](CoreEvent::MicrophonesChanged& e) { on_microphones_changed(state, std::move(e.names), effects); },
                 [&](CoreEvent::CaptureStatus& e) { on_capture_status(state, now, e, effects); },
                 [&](CoreEvent::CaptureProblem& e) { on_capture_problem(state, std::move(e), effects); },
                 [&](CoreEvent::Tick&) { on_tick(state, now, effects); },
                 [&](CoreEvent::TicketRequested& e) { on_ticket_requested(state, e.id, effects); },
                 [&](CoreEvent::JoinResolved& e) { on_join_resolved(state, std::move(e), effects); },
             },
             event.kind);
  // May be empty, as when an unchanged microphone list arrives.
  return effects;
}

// Does nothing with a token or with pairing already under way. On a connection that is not Closed
// PairStart is sent at once; otherwise Connect is emitted and on_connection_opened sends
// PairStart, because pairing is no longer none.
void start_pairing(CoreState& state, std::vector<Effect>& effects) {
  if (state.token || !state.pairing.is_none()) return;
  state.pairing = {PairingState::Asking{}};
  if (state.connection != ConnectionStatus::Closed) {
    emit(effects, Effect::Send{{ClientMessage::PairStart{state.device}}});
  } else {
    emit(effects, Effect::Connect{});
  }
  emit(effects, Effect::RefreshTray{});
}

// A current project that is among the projects is kept; otherwise the preferred one if present,
// else the first project, is chosen and saved. With no projects nothing changes, so a stale id
// stays until projects arrive.
void choose_project(CoreState& state, const std::optional<std::string>& preferred, std::vector<Effect>& effects) {
  if (state.projects.empty()) return;
  if (state.project_id && has_project(state, *state.project_id)) return;
  const std::string chosen =
      preferred && has_project(state, *preferred) ? *preferred : state.projects.front().id;
  // The log line appears only when a previous choice is replaced, not on the first choice.
  if (state.project_id) {
    emit(effects, Effect::Log{"Project " + *state.project_id + " is not one of yours on this server; using " +
                              project_name(state, chosen) + "."});
  }
  state.project_id = chosen;
  emit(effects, Effect::SaveSettings{});
}

// An unknown id is shown as the id itself.
std::string project_name(const CoreState& state, const std::string& id) {
  for (const Project& p : state.projects) {
    if (p.id == id) return p.name;
  }
  return id;
}

// Unlike on_connection_lost this emits no RefreshTray; each caller in this file emits its own
// afterwards.
void close_connection(CoreState& state, std::vector<Effect>& effects) {
  forget_connection(state, effects);
  emit(effects, Effect::Disconnect{});
}

}  // namespace tarnix
