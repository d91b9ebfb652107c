/*
 * Applies each decoded server message to CoreState and records what should happen as Effects in
 * the caller's vector, in the order they are pushed, without doing any of it here.
 * on_server_message picks one handler by message kind, and handlers know the time only through the
 * now argument. Several handlers share state across messages: pairing and token between pair code,
 * paired and denied; listening and stopped_meeting between welcome, meeting and meeting end;
 * tickets_in_flight with the ticket replies. apply_server_web_url checks a server-given address
 * before it replaces and saves state.web_url.
 */
#include "core/state.hpp"

#include <algorithm>
#include <utility>

#include "core/addresses.hpp"
#include "core/call_apps.hpp"
#include "core/language.hpp"
#include "core/overload.hpp"
#include "core/unicode_space.hpp"

namespace tarnix {

namespace {

// Longest lifetime accepted from a server expiry, counted from now; a later expiry is replaced by
// the default lifetime below.
constexpr std::uint64_t PAIR_CODE_MAX_LIFETIME_MS = 1'800'000;
constexpr std::uint64_t PAIR_CODE_DEFAULT_LIFETIME_MS = 600'000;
constexpr std::size_t AGENT_TEXT_MAX_CHARS = 240;
// Within this many milliseconds an identical ticket refusal reason gives no second notification.
constexpr std::uint64_t TICKET_REFUSAL_QUIET_MS = 600'000;

void emit(std::vector<Effect>& effects, Effect::Kind kind) { effects.push_back(Effect{std::move(kind)}); }

bool has_white_space(std::string_view text) {
  while (!text.empty()) {
    const Utf8Char c = decode_utf8_char(text);
    // An invalid byte decodes with length 0; it is skipped alone and never counts as white space.
    if (c.length == 0) {
      text.remove_prefix(1);
      continue;
    }
    if (is_unicode_space(c.code)) return true;
    text.remove_prefix(c.length);
  }
  return false;
}

// The first `count` characters of the text; `cut` tells whether any were left out. A byte that is
// no valid UTF-8 counts as one character.
std::string_view first_chars(std::string_view text, std::size_t count, bool& cut) {
  // Example: "héllo" with count 2 steps over h (1 byte) and é (2 bytes), meets chars == 2 at i ==
  // 3, and returns "hé" with cut set. A text of exactly count characters ends the loop first and
  // is returned whole with cut false.
  std::size_t i = 0;
  for (std::size_t chars = 0; i < text.size(); ++chars) {
    if (chars == count) {
      cut = true;
      return text.substr(0, i);
    }
    const std::size_t n = decode_utf8_char(text.substr(i)).length;
    i += n == 0 ? 1 : n;
  }
  cut = false;
  return text;
}

// The earliest matching entry in state.calls wins; nullptr when no call of that app is known.
const DetectedCall* first_call_of(const CoreState& state, const std::string& app) {
  const auto it =
      std::find_if(state.calls.begin(), state.calls.end(), [&](const DetectedCall& c) { return c.app == app; });
  return it == state.calls.end() ? nullptr : &*it;
}

void on_pair_code(CoreState& state, std::uint64_t now, ServerMessage::PairCode m, std::vector<Effect>& effects) {
  // Pair codes only matter while a pairing is under way; otherwise the message is ignored.
  if (state.pairing.is_none()) return;
  // The web address is applied first, so the approval page URL is built from the address this
  // message brings.
  apply_server_web_url(state, std::move(m.web), effects);
  const std::string code = format_pairing_code(m.code);
  const std::string url = approval_page_url(state.web_url, code);
  // Example: now 1000 and expires_at 601000 leave 600000 ms, within the cap, so the server's time
  // stands. An expiry at or before now, or more than the cap ahead, is replaced by now plus the
  // default lifetime, added without overflow.
  const bool usable = now < m.expires_at && m.expires_at - now <= PAIR_CODE_MAX_LIFETIME_MS;
  const std::uint64_t expires_at = usable ? m.expires_at : saturating_add(now, PAIR_CODE_DEFAULT_LIFETIME_MS);
  state.pairing = {PairingState::Code{code, expires_at}};
  emit(effects, Effect::OpenBrowser{url});
  emit(effects, Effect::Log{"Pairing code " + code + ": approve it at " + url});
  emit(effects, Effect::Notify{"Approve this computer in Velmora",
                               "Approve the code " + code + " in Velmora, in your browser, to connect this computer."});
  emit(effects, Effect::RefreshTray{});
}

void on_paired(CoreState& state, ServerMessage::Paired m, std::vector<Effect>& effects) {
  // An existing token wins: a second paired message changes nothing.
  if (state.token) return;
  state.pairing = {};
  state.token = m.token;
  emit(effects, Effect::SaveToken{std::move(m.token)});
  // Hello carries the token just stored, together with the device.
  emit(effects, Effect::Send{{ClientMessage::Hello{*state.token, state.device}}});
  emit(effects, Effect::Notify{"Connected to Velmora", "Signed in as " + m.user.name + "."});
  emit(effects, Effect::Log{"Paired as " + m.user.name});
  // The user is moved only after its name went into the texts above.
  state.user = std::move(m.user);
  emit(effects, Effect::RefreshTray{});
}

void resume_meeting(CoreState& state, std::uint64_t now, const Meeting& meeting, std::vector<Effect>& effects) {
  // A meeting without an external app counts as the system source, which never looks up a detected
  // call.
  const std::string app = meeting.external ? meeting.external->app : std::string("system");
  std::optional<DetectedCall> call;
  if (app != "system") {
    if (const DetectedCall* c = first_call_of(state, app)) call = *c;
  }
  // A fresh session number, one above the last one handed out, is shared by the start effect and
  // the Listening record.
  const std::uint64_t session = ++state.last_session;
  emit(effects, Effect::Send{{ClientMessage::MeetingResume{meeting.id}}});
  // The screen is captured only when a call was found and state.capture_screen is on.
  emit(effects, Effect::StartListening{session, call, call ? state.capture_screen : false});
  emit(effects, Effect::Notify{"Listening again", "Velmora started again during the " +
                                                      std::string(app_label(app)) +
                                                      " call and goes on listening."});
  Listening l;
  // ends_at is set only when a listening limit is configured, as now plus that limit without
  // overflow.
  if (state.listen_for_ms) l.ends_at = saturating_add(now, *state.listen_for_ms);
  l.meeting = meeting;
  l.app = app;
  l.project_id = meeting.project_id;
  l.call = std::move(call);
  l.session = session;
  // Example: a start of 500 with now 900 is kept, while a start of 0 or a start after now is
  // replaced by now.
  l.started_at = meeting.started_at >= 1 && meeting.started_at <= now ? meeting.started_at : now;
  // The resume was already sent, so this flag lets on_meeting accept the server's meeting reply.
  l.meeting_asked = true;
  state.listening = std::move(l);
}

void on_welcome(CoreState& state, std::uint64_t now, ServerMessage::Welcome m, std::vector<Effect>& effects) {
  apply_server_web_url(state, std::move(m.web), effects);
  state.connection = ConnectionStatus::Ready;
  request_web_tickets(state, effects);
  const std::string user_name = m.user.name;
  state.user = std::move(m.user);
  state.projects = std::move(m.projects);
  choose_project(state, m.last_project_id, effects);
  // The stopped-meeting note is taken and reset at once; below, it is noted again only when that
  // meeting is still open on the server.
  const StoppedMeeting stopped = std::exchange(state.stopped_meeting, StoppedMeeting{});

  if (state.listening) {
    Listening& l = *state.listening;
    // Already listening: rejoin the meeting the server still has, or, when it has none, ask for a
    // new one for the same project and app.
    if (m.meeting) {
      emit(effects, Effect::Send{{ClientMessage::MeetingResume{m.meeting->id}}});
      l.project_id = m.meeting->project_id;
      l.meeting = std::move(m.meeting);
    } else {
      const bool had_meeting = l.meeting.has_value();
      l.meeting.reset();
      emit(effects, Effect::Send{{ClientMessage::MeetingStart{l.project_id, l.app, std::nullopt, state.language}}});
      if (had_meeting) {
        emit(effects, Effect::Notify{"Listening goes on in a new meeting",
                                     "Velmora was offline for too long and the meeting ended; the call goes on in "
                                     "a new one."});
      }
    }
    l.meeting_asked = true;
  } else if (m.meeting) {
    // Example: stopped with no meeting, or stopped in meeting m while the server reports m, means
    // the user already ended it; any other id is a meeting to resume.
    const auto* kept = std::get_if<StoppedMeeting::Meeting>(&stopped.kind);
    const bool stopped_here =
        std::holds_alternative<StoppedMeeting::NoMeeting>(stopped.kind) || (kept && kept->id == m.meeting->id);
    if (stopped_here) {
      // The user stopped listening while offline: close the meeting the server still holds open.
      emit(effects, Effect::Send{{ClientMessage::MeetingResume{m.meeting->id}}});
      emit(effects, Effect::Send{{ClientMessage::MeetingEnd{}}});
      // The id stays noted so that the coming meeting end for it clears the note in
      // on_meeting_ended.
      state.stopped_meeting = {StoppedMeeting::Meeting{m.meeting->id}};
    } else {
      resume_meeting(state, now, *m.meeting, effects);
    }
  }

  // A one-shot run started to pair, with no listen target, has nothing more to do once connected.
  if (state.pair_at_start && state.one_shot && !state.start_listen_target) {
    emit(effects, Effect::Log{"Connected to Velmora as " + user_name + "."});
    emit(effects, Effect::Quit{});
    return;
  }
  // The listen target is tried on each welcome while start_listen_done is unset and nothing is
  // being listened to; a missing call only logs.
  if (!state.start_listen_done && !state.listening && state.start_listen_target) {
    const std::string target = *state.start_listen_target;
    if (target == "system") {
      listen_at_start(state, now, std::nullopt, effects);
    } else if (const DetectedCall* c = first_call_of(state, target)) {
      listen_at_start(state, now, *c, effects);
    } else {
      emit(effects, Effect::Log{"Waiting for a " + std::string(app_label(target)) + " call\u2026"});
    }
  }
  // Auto-listen takes the first detected call, in state.calls order, that is not a browser call
  // and not on the ended list.
  if (!state.listening && state.auto_listen) {
    const auto pick = std::find_if(state.calls.begin(), state.calls.end(), [&](const DetectedCall& c) {
      return c.app != "browser" && std::none_of(state.ended_calls.begin(), state.ended_calls.end(),
                                                [&](const DetectedCall& e) { return same_call(e, c); });
    });
    if (pick != state.calls.end()) start_listening(state, now, *pick, effects);
  }
  emit(effects, Effect::RefreshTray{});
}

void on_denied(CoreState& state, std::uint64_t now, ServerMessage::Denied m, std::vector<Effect>& effects) {
  // The pairing state is cleared in every case.
  const PairingState old = std::exchange(state.pairing, PairingState{});
  // During pairing a denial ends the attempt, and the reason is shown as it came.
  if (!old.is_none()) {
    close_connection(state, effects);
    emit(effects, Effect::Notify{"Could not connect to Velmora", std::move(m.reason)});
  } else if (!state.token) {
    // With no pairing and no token there is nothing to undo, so neither the tray refresh nor a
    // one-shot quit follows.
    return;
  } else {
    // Listening stops first, while the token and user are still set; then every sign-in trace is
    // dropped and the tickets still waiting are refused.
    stop_listening(state, now, {StopReason::DeviceDenied{}}, effects);
    state.token.reset();
    state.user.reset();
    state.projects.clear();
    refuse_all_tickets(state, "Velmora disconnected this computer.", effects);
    emit(effects, Effect::ForgetToken{});
    close_connection(state, effects);
    emit(effects, Effect::Notify{"Velmora disconnected this computer",
                                 m.reason + " Choose \u201cConnect to Velmora\u2026\u201d in the menu to connect it "
                                            "again."});
  }
  emit(effects, Effect::RefreshTray{});
  if (state.one_shot) emit(effects, Effect::Quit{});
}

void on_meeting(CoreState& state, Meeting meeting, std::vector<Effect>& effects) {
  if (!state.listening) return;
  Listening& l = *state.listening;
  // Replies are taken only after a meeting was asked for; once a meeting is known, only its own id
  // may update it.
  if (!l.meeting_asked || (l.meeting && l.meeting->id != meeting.id)) return;
  // The first confirmation turns the stream on; later updates of the same meeting only refresh its
  // details.
  const bool was = std::exchange(l.meeting_confirmed, true);
  l.reported = meeting.external ? std::optional<Capturing>(meeting.external->capturing) : std::nullopt;
  l.project_id = meeting.project_id;
  l.meeting = std::move(meeting);
  if (!was) {
    emit(effects, Effect::Stream{true});
    emit(effects, Effect::RefreshTray{});
  }
  // When the server's capturing state differs from the local one, the local state is sent and
  // remembered as reported.
  if (l.reported != l.capturing) {
    emit(effects, Effect::Send{{ClientMessage::Capturing{l.capturing}}});
    l.reported = l.capturing;
  }
}

void on_meeting_ended(CoreState& state, std::uint64_t now, ServerMessage::MeetingEnded m,
                      std::vector<Effect>& effects) {
  // A stopped-meeting note is cleared when it names no meeting or names this one; a note for
  // another meeting stays.
  if (std::holds_alternative<StoppedMeeting::NoMeeting>(state.stopped_meeting.kind)) {
    state.stopped_meeting = {};
  } else if (const auto* kept = std::get_if<StoppedMeeting::Meeting>(&state.stopped_meeting.kind);
             kept && kept->id == m.meeting_id) {
    state.stopped_meeting = {};
  }
  // Only the end of the meeting being listened to stops listening; an end for another id changes
  // nothing here.
  if (state.listening && state.listening->meeting && state.listening->meeting->id == m.meeting_id) {
    Listening l = std::move(*state.listening);
    state.listening.reset();
    // The call goes on the ended list, so auto-listen in on_welcome does not pick it again.
    if (l.call) state.ended_calls.push_back(*l.call);
    emit(effects, Effect::Stream{false});
    emit(effects, Effect::StopListening{});
    // A reason of only white space gives the default sentence instead of "The meeting ended: .".
    const std::string body = trim_unicode_space(m.reason).empty() ? std::string("The meeting ended in Velmora.")
                                                                : "The meeting ended: " + m.reason + ".";
    emit(effects, Effect::Notify{"Stopped listening", body});
    emit(effects, Effect::RefreshTray{});
    // A one-shot run has nothing left to do once its session is over, however it was started.
    if (state.one_shot) {
      state.quit_at.reset();
      emit(effects, Effect::Quit{});
      return;
    }
  }
  // A pending quit waits for a meeting end; quit_after_stopping carries it out now.
  if (state.quit_at) {
    state.quit_at.reset();
    quit_after_stopping(state, now, effects);
  }
}

void on_agent(ServerMessage::Agent m, std::vector<Effect>& effects) {
  const std::string_view title = m.kind == AgentKind::Said ? AGENT_SAID_TITLE : AGENT_SUGGESTS_TITLE;
  const std::string_view text = trim_unicode_space(m.text);
  bool cut = false;
  // Example: a trimmed text of 300 characters keeps its first 240, loses trailing white space and
  // gets an ellipsis, while 240 characters or fewer go out whole.
  const std::string_view head = first_chars(text, AGENT_TEXT_MAX_CHARS, cut);
  std::string body = cut ? std::string(trim_unicode_space_end(head)) + "\u2026" : std::string(text);
  emit(effects, Effect::Notify{std::string(title), std::move(body)});
}

void on_error(CoreState& state, std::uint64_t now, ServerMessage::Error m, std::vector<Effect>& effects) {
  // An error while a meeting is asked for but not yet confirmed is taken as its refusal and stops
  // listening; any other error is only logged.
  if (state.listening && state.listening->meeting_asked && !state.listening->meeting_confirmed) {
    stop_listening(state, now, {StopReason::Failed{std::move(m.message)}}, effects);
    return;
  }
  emit(effects, Effect::Log{"The server says: " + m.message});
}

void on_web_ticket(CoreState& state, std::uint64_t now, ServerMessage::WebTicket m, std::vector<Effect>& effects) {
  // Replies answer requests in the order they were sent, so the oldest id in flight gets this one;
  // a reply with nothing in flight is dropped.
  if (state.tickets_in_flight.empty()) return;
  const std::uint64_t id = state.tickets_in_flight.front();
  state.tickets_in_flight.pop_front();
  // A non-empty ticket is a grant and clears the memory of the last refusal, so the next refusal
  // notifies again.
  if (m.ticket && !m.ticket->empty()) {
    state.last_ticket_refusal.reset();
    emit(effects, Effect::WebTicket{id, false, std::move(*m.ticket)});
    return;
  }
  // A reason of blanks only says nothing: the user gets the sentence for no reason instead of an empty one.
  std::string reason = m.reason && !trim_unicode_space(*m.reason).empty()
                           ? std::move(*m.reason)
                           : std::string("Velmora did not let this window sign in.");
  const auto& last = state.last_ticket_refusal;
  // A repeat only holds back the notification; the waiting request still gets its refusal below.
  // Example: the same reason at 0 and again at 300000 notifies once.
  const bool repeat = last && last->reason == reason && elapsed_ms(now, last->at) < TICKET_REFUSAL_QUIET_MS;
  if (!repeat) {
    state.last_ticket_refusal = TicketRefusal{reason, now};
    emit(effects, Effect::Notify{"Velmora's window could not sign in", reason});
  }
  emit(effects, Effect::WebTicket{id, true, std::move(reason)});
}

void on_update(CoreState& state, ServerMessage::Update m, std::vector<Effect>& effects) {
  const std::string& own = state.device.version;
  // Nothing is offered unless compare_versions accepts the new version against this one and the
  // link uses https.
  if (!compare_versions(m.version, own) || !m.url.starts_with("https://")) return;
  // The same offer again changes nothing.
  if (state.offered_update && same_update_offer(m.version, m.url, *state.offered_update)) return;
  // A known version with a new link is logged and stored, but the user is not asked a second time.
  const bool same_version = state.offered_update && state.offered_update->version == m.version;
  emit(effects, Effect::Log{"Velmora " + m.version + " is out (this is " + own + "): " + m.url});
  if (!same_version) {
    emit(effects, Effect::OfferUpdate{"Velmora " + m.version + " is available",
                                      "This is Velmora " + own +
                                          ". Download the new version now? Later, it stays in Velmora's menu, "
                                          "under \u201cDownload Velmora " +
                                          m.version + "\u2026\u201d.",
                                      m.url});
  }
  state.offered_update = OfferedUpdate{std::move(m.version), std::move(m.url)};
  emit(effects, Effect::RefreshTray{});
}

}  // namespace

void on_server_message(CoreState& state, std::uint64_t now, ServerMessage message, std::vector<Effect>& effects) {
  using S = ServerMessage;
  std::visit(Overload{
                 [&](S::PairCode& m) { on_pair_code(state, now, std::move(m), effects); },
                 [&](S::Paired& m) { on_paired(state, std::move(m), effects); },
                 [&](S::Welcome& m) { on_welcome(state, now, std::move(m), effects); },
                 [&](S::Denied& m) { on_denied(state, now, std::move(m), effects); },
                 [&](S::Projects& m) {
                   // The list is replaced whole, and choose_project picks again with no preferred
                   // id.
                   state.projects = std::move(m.projects);
                   choose_project(state, std::nullopt, effects);
                   emit(effects, Effect::RefreshTray{});
                 },
                 [&](S::Meeting& m) { on_meeting(state, std::move(m.meeting), effects); },
                 [&](S::MeetingEnded& m) { on_meeting_ended(state, now, std::move(m), effects); },
                 [&](S::Agent& m) { on_agent(std::move(m), effects); },
                 [&](S::Error& m) { on_error(state, now, std::move(m), effects); },
                 [&](S::WebTicket& m) { on_web_ticket(state, now, std::move(m), effects); },
                 [&](S::Update& m) { on_update(state, std::move(m), effects); },
                 [&](S::Pong&) {},
                 [&](S::Unknown&) {},
             },
             message.kind);
}

void apply_server_web_url(CoreState& state, std::optional<std::string> web, std::vector<Effect>& effects) {
  // No address, or one of only white space, keeps the current one.
  if (!web) return;
  const std::string lowered = ascii_lower(trim_unicode_space(*web));
  if (lowered.empty()) return;
  std::string_view rest;
  if (lowered.starts_with("https://")) {
    rest = std::string_view(lowered).substr(8);
  } else if (lowered.starts_with("http://")) {
    rest = std::string_view(lowered).substr(7);
  } else {
    return;
  }
  if (rest.empty() || rest.front() == '/' || has_white_space(rest)) return;
  // The saved address comes from the text as received, through web_url_from_address, not from the
  // lowercase copy.
  std::string accepted = web_url_from_address(*web);
  // An unchanged address neither updates state nor is saved again.
  if (accepted == state.web_url) return;
  state.web_url = accepted;
  emit(effects, Effect::SaveWeb{std::move(accepted)});
}

}  // namespace tarnix
