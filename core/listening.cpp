/*
 * Turns listening requests and call-detection events into changes of CoreState and a list of
 * Effects that the caller carries out. No I/O happens here. start_listening opens a Listening
 * record under a fresh session number, and stop_listening closes it and reports why.
 * on_calls_changed keeps the detected, known and ended call lists in step, and it starts or ends a
 * session as calls come and go. Capture events are matched against the current session number, so
 * reports left over from an earlier session are dropped.
 */
#include "core/state.hpp"

#include <algorithm>

#include "core/call_apps.hpp"
#include "core/overload.hpp"

namespace tarnix {

namespace {

// Appends one effect of the given kind to the list the caller will carry out.
void emit(std::vector<Effect>& effects, Effect::Kind kind) { effects.push_back(Effect{std::move(kind)}); }

// Membership uses same_call, not ==, so two entries count as one call whenever same_call says so.
bool contains_call(const std::vector<DetectedCall>& list, const DetectedCall& call) {
  return std::any_of(list.begin(), list.end(), [&](const DetectedCall& c) { return same_call(c, call); });
}

// Drops each entry of list that is no longer among the detected calls and keeps the rest in order,
// so known and ended calls are forgotten once their call disappears.
void keep_detected(std::vector<DetectedCall>& list, const std::vector<DetectedCall>& detected) {
  std::erase_if(list, [&](const DetectedCall& c) { return !contains_call(detected, c); });
}

// A one-shot run ends a while after its listen session stops, however it stopped, so a script
// never waits on a run that has nothing left to do.
constexpr std::uint64_t ONE_SHOT_QUIT_DELAY_MS = 5000;

}  // namespace

// Does nothing while a session runs. It needs a token and a project: the chosen project_id, else
// the first listed project, else it notifies and returns without changing state.
void start_listening(CoreState& state, std::uint64_t now, std::optional<DetectedCall> call,
                     std::vector<Effect>& effects) {
  if (state.listening) return;
  if (!state.token) {
    emit(effects, Effect::Notify{"Velmora is not connected",
                                 "Choose \u201cConnect to Velmora\u2026\u201d in the menu first."});
    return;
  }
  std::string project;
  if (state.project_id) {
    project = *state.project_id;
  } else if (!state.projects.empty()) {
    project = state.projects.front().id;
  } else {
    emit(effects, Effect::Notify{"No project for this call",
                                 "Velmora has no project to keep the meeting in yet. Try again once it is "
                                 "connected."});
    return;
  }
  // Without a detected call the session listens to the whole computer under the app name "system",
  // which on_calls_changed skips when matching calls.
  std::string app = call ? call->app : std::string("system");
  // The session number is taken before any effect is emitted, so StartListening and the Listening
  // record carry the same number.
  const std::uint64_t session = ++state.last_session;
  // MeetingStart is sent only while the connection is Ready; meeting_asked records whether it was
  // sent, so stop_listening sends MeetingEnd only for a meeting it asked for.
  const bool asked = state.connection == ConnectionStatus::Ready;
  if (asked) {
    emit(effects, Effect::Send{{ClientMessage::MeetingStart{project, app, std::nullopt, state.language}}});
  }
  // Screen capture is requested only for a detected call, never for a system-wide listen.
  emit(effects, Effect::StartListening{session, call, call ? state.capture_screen : false});
  const std::string title =
      call ? "Listening to the " + std::string(app_label(app)) + " call" : std::string("Listening to this computer");
  emit(effects, Effect::Notify{title, "Kelvaro follows it in " + project_name(state, project) +
                                          ". Only you hear it, in Velmora."});
  Listening l;
  // With a listen_for_ms limit, ends_at is set to now plus that limit; without one, ends_at is not
  // set here.
  if (state.listen_for_ms) l.ends_at = saturating_add(now, *state.listen_for_ms);
  l.app = std::move(app);
  l.project_id = std::move(project);
  l.call = std::move(call);
  l.session = session;
  l.started_at = now;
  l.meeting_asked = asked;
  state.listening = std::move(l);
  emit(effects, Effect::RefreshTray{});
}

void stop_listening(CoreState& state, std::uint64_t now, StopReason reason, std::vector<Effect>& effects) {
  if (!state.listening) return;
  // state.listening is cleared before any effect is emitted, so a second stop_listening returns at
  // once.
  Listening l = std::move(*state.listening);
  state.listening.reset();
  // Sent only if start_listening sent MeetingStart and the connection is still Ready.
  if (state.connection == ConnectionStatus::Ready && l.meeting_asked) {
    emit(effects, Effect::Send{{ClientMessage::MeetingEnd{}}});
  }
  // A denied device leaves stopped_meeting as it was; every other reason records the session's
  // meeting id when it has one, or NoMeeting.
  if (!std::holds_alternative<StopReason::DeviceDenied>(reason.kind)) {
    state.stopped_meeting = l.meeting ? StoppedMeeting{StoppedMeeting::Meeting{l.meeting->id}}
                                      : StoppedMeeting{StoppedMeeting::NoMeeting{}};
  }
  emit(effects, Effect::Stream{false});
  emit(effects, Effect::StopListening{});
  // The call goes onto ended_calls so auto-listen does not pick it again while it is still
  // detected; on_calls_changed drops it once the call disappears.
  if (l.call) state.ended_calls.push_back(*l.call);
  const std::string project = project_name(state, l.project_id);
  const std::string label(app_label(l.app));
  // User stops, ended calls and failures get a notice, a timed stop gets only a log line, and
  // quitting, signing out or a denied device report nothing.
  std::visit(Overload{
                 [&](StopReason::UserStopped&) {
                   emit(effects,
                        Effect::Notify{"Stopped listening", "The meeting stays in " + project + ", in Velmora."});
                 },
                 [&](StopReason::CallEnded&) {
                   emit(effects, Effect::Notify{"The " + label + " call ended",
                                                "Velmora stopped listening; the meeting stays in " + project + "."});
                 },
                 [&](StopReason::TimeUp&) {
                   // Elapsed time is shown in whole seconds; for example, 90500 ms gives "90 s".
                   emit(effects, Effect::Log{"Stopped listening after " +
                                             std::to_string(elapsed_ms(now, l.started_at) / 1000) + " s."});
                 },
                 [&](StopReason::Quitting&) {},
                 [&](StopReason::SigningOut&) {},
                 [&](StopReason::DeviceDenied&) {},
                 [&](StopReason::Failed& f) {
                   emit(effects, Effect::Notify{"Could not listen to the call", std::move(f.text)});
                 },
                 [&](StopReason::NothingCaptured&) {
                   emit(effects, Effect::Notify{"Could not listen to the call",
                                                "Neither the microphone nor the call's audio could be captured."});
                 },
             },
             reason.kind);
  // A one-shot run schedules its own exit 5 s after any stop except quitting, which exits anyway.
  if (state.one_shot && !std::holds_alternative<StopReason::Quitting>(reason.kind)) {
    state.quit_at = saturating_add(now, ONE_SHOT_QUIT_DELAY_MS);
  }
  emit(effects, Effect::RefreshTray{});
}

// The Quitting reason skips the one-shot quit timer, since Quit follows at once.
void quit_after_stopping(CoreState& state, std::uint64_t now, std::vector<Effect>& effects) {
  stop_listening(state, now, {StopReason::Quitting{}}, effects);
  emit(effects, Effect::Quit{});
}

void listen_at_start(CoreState& state, std::uint64_t now, std::optional<DetectedCall> call,
                     std::vector<Effect>& effects) {
  // Marked done before trying, so on_calls_changed does not try the start-up listen again, even
  // when this start fails.
  state.start_listen_done = true;
  start_listening(state, now, std::move(call), effects);
  // In a one-shot run a failed start leaves nothing to wait for, so it logs and quits at once.
  if (!state.listening && state.one_shot) {
    emit(effects, Effect::Log{"Could not start listening."});
    emit(effects, Effect::Quit{});
  }
}

std::vector<DetectedCall> newly_detected_calls(const std::vector<DetectedCall>& list,
                                               const std::vector<DetectedCall>& known) {
  // Keeps the order of list; an empty known gives all of list.
  std::vector<DetectedCall> fresh;
  for (const DetectedCall& c : list) {
    if (!contains_call(known, c)) fresh.push_back(c);
  }
  return fresh;
}

void on_calls_changed(CoreState& state, std::uint64_t now, std::vector<DetectedCall> calls,
                      std::vector<Effect>& effects) {
  // Worked out before state.calls is replaced: a different count or any call not seen before. For
  // example, old [A,B] and new [B,A] is no change.
  const bool changed = calls.size() != state.calls.size() ||
                       std::any_of(calls.begin(), calls.end(),
                                   [&](const DetectedCall& c) { return !contains_call(state.calls, c); });
  state.calls = std::move(calls);
  // Known and ended calls are pruned to what is still detected before fresh calls are found, so a
  // call that vanished in an earlier event counts as fresh when it returns.
  keep_detected(state.known_calls, state.calls);
  keep_detected(state.ended_calls, state.calls);
  const std::vector<DetectedCall> fresh = newly_detected_calls(state.calls, state.known_calls);
  state.known_calls.insert(state.known_calls.end(), fresh.begin(), fresh.end());

  // A system-wide session has no call to follow, so it never ends through this path.
  if (state.listening && state.listening->app != "system") {
    Listening& l = *state.listening;
    const auto found = std::find_if(state.calls.begin(), state.calls.end(), [&](const DetectedCall& c) {
      // The session's call is found by app name, or by the pid of the call it started on.
      return c.app == l.app || (l.call && c.pid == l.call->pid);
    });
    if (found != state.calls.end()) {
      l.call_missing_since.reset();
      // A session with no call yet takes the first match, and starts screen capture for it now if
      // screen capture is on.
      if (!l.call) {
        l.call = *found;
        if (state.capture_screen) emit(effects, Effect::StartScreen{l.session, *found});
      }
    } else if (!l.call_missing_since) {
      l.call_missing_since = now;
    } else if (elapsed_ms(now, *l.call_missing_since) >= 60'000) {
      stop_listening(state, now, {StopReason::CallEnded{}}, effects);
    }
  }

  if (!state.listening && !fresh.empty()) {
    // Listening needs a token, and either a Ready connection or a chosen project.
    const bool can_listen =
        state.token && (state.connection == ConnectionStatus::Ready || state.project_id.has_value());
    bool handled = false;
    // The start-up target is tried once, and only when a fresh call of that app appears.
    if (state.start_listen_target && !state.start_listen_done && can_listen) {
      const auto target = std::find_if(fresh.begin(), fresh.end(),
                                       [&](const DetectedCall& c) { return c.app == *state.start_listen_target; });
      if (target != fresh.end()) {
        listen_at_start(state, now, *target, effects);
        handled = true;
      }
    }
    if (!handled) {
      bool started = false;
      if (can_listen && state.auto_listen) {
        // Auto-listen takes the first fresh call that is neither a browser call nor one already
        // ended.
        const auto pick = std::find_if(fresh.begin(), fresh.end(), [&](const DetectedCall& c) {
          return c.app != "browser" && !contains_call(state.ended_calls, c);
        });
        if (pick != fresh.end()) {
          start_listening(state, now, *pick, effects);
          started = state.listening.has_value();
        }
      }
      // If nothing started, each fresh non-browser call gets a notice pointing to the menu, as
      // long as a token exists.
      if (!started && state.token) {
        for (const DetectedCall& c : fresh) {
          if (c.app == "browser") continue;
          emit(effects, Effect::Notify{std::string(app_label(c.app)) + " call detected",
                                       "Choose \u201cListen to this call\u201d in Velmora's menu so that Kelvaro "
                                       "follows it."});
        }
      }
    }
  }
  if (changed) emit(effects, Effect::RefreshTray{});
}

void on_capture_status(CoreState& state, std::uint64_t now, const CoreEvent::CaptureStatus& status,
                       std::vector<Effect>& effects) {
  // Reports for any other session number are ignored.
  if (!state.listening || state.listening->session != status.session) return;
  Listening& l = *state.listening;
  l.capturing = Capturing{status.mic, status.system, status.screen};
  if (status.mic || status.system) {
    // The server hears the capture state only once the meeting is confirmed, and only when it
    // differs from what was last reported.
    if (l.meeting_confirmed && l.reported != l.capturing) {
      emit(effects, Effect::Send{{ClientMessage::Capturing{l.capturing}}});
      l.reported = l.capturing;
    }
    emit(effects, Effect::RefreshTray{});
    return;
  }
  // With neither the microphone nor system audio captured the session stops; a screen capture
  // alone does not keep it.
  stop_listening(state, now, {StopReason::NothingCaptured{}}, effects);
}

void on_capture_problem(CoreState& state, CoreEvent::CaptureProblem problem, std::vector<Effect>& effects) {
  if (!state.listening || state.listening->session != problem.session) return;
  emit(effects, Effect::Notify{std::string(capture_source_title(problem.source)), std::move(problem.message)});
}

}  // namespace tarnix
