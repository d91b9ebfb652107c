#!/usr/bin/env bash
# Runs the built tarnix-desktop as a user would, one case per call:
#   system_test.sh CASE
# with TARNIX_DESKTOP, TARNIX_DEV_SERVER and TARNIX_FAKECALL_DIR naming the built programs. Every case
# has a private HOME and XDG folders, no session bus, and starts its own development server on a free
# loopback port (and its own sound server when it needs one: PulseAudio, or PipeWire when
# TARNIX_TEST_SOUND_SERVER says pipewire); all of them are stopped by pid at the end.
# A case that cannot set itself up fails: nothing is skipped.
set -Eeuo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../scripts/private-services.sh
source "$here/../../scripts/private-services.sh"

: "${TARNIX_DESKTOP:?names the built tarnix-desktop}"
: "${TARNIX_DEV_SERVER:?names the built tarnix-dev-server}"
: "${TARNIX_FAKECALL_DIR:?names the folder of the fakecall hard links}"
: "${TARNIX_INTERRUPT_TWICE:?names the built interrupt_twice}"
: "${TARNIX_SILENT_DNS:?names the built silent_dns}"
: "${TARNIX_LOOKUP_LEFT_BEHIND:?names the built lookup_left_behind}"
: "${TARNIX_SILENT_KEYCHAIN:?names the built silent_keychain}"

# How long the program may take to end once asked to: the captures 5 s, the connection 3 s, the last save
# 3 s and the run time 2 s, each wait bounded, and one second for the process itself.
SHUTDOWN_LIMIT=14

work=$(mktemp -d /tmp/tarnix-system-XXXXXX)
APP_PID=""
cleanup() {
  if [ -n "$APP_PID" ]; then kill -KILL "$APP_PID" 2>/dev/null || true; wait "$APP_PID" 2>/dev/null || true; fi
  stop_private_services
  rm -rf "$work"
}
trap cleanup EXIT
start_private_home "$work"

failures=0
# A step that fails outside a check still says where: no case ends without a word.
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
show() {
  local f
  for f in "$@"; do
    echo "--- $(basename "$f")" >&2
    cat "$f" >&2 || true
  done
}

# run_app SECONDS ARGS...: runs the program with a time limit; sets CODE, OUT and ERR (files).
OUT="$work/out"
ERR="$work/err"
run_app() {
  local seconds=$1
  shift
  CODE=0
  timeout -s KILL "$seconds" "$TARNIX_DESKTOP" "$@" >"$OUT" 2>"$ERR" </dev/null || CODE=$?
}

expect_code() {
  local want=$1 what=$2
  if [ "$CODE" != "$want" ]; then
    fail "$what: exit code $CODE, expected $want"
    show "$OUT" "$ERR"
  fi
}

expect_in() {
  local file=$1 text=$2 what=$3
  if ! grep -qF -- "$text" "$file"; then
    fail "$what: \"$text\" not found"
    show "$file"
  fi
}

# The private sound server, with a microphone "tone" that plays 440 Hz.
start_sound() {
  start_private_sound "$work" "$TARNIX_FAKECALL_DIR/fakecall" --play 440 --feed
}

# Pairs this HOME with the development server; the server approves at once.
pair() {
  run_app 30 --headless --pair --server "$DEV_URL"
  expect_code 0 "--pair"
  [ "$CODE" = 0 ]
}

case_help_version() {
  run_app 10 --help
  expect_code 0 "--help"
  expect_in "$OUT" "--listen" "--help"
  run_app 10 --version
  expect_code 0 "--version"
  expect_in "$OUT" "0.3.6" "--version"
}

case_parse_errors() {
  run_app 10 --headless --lisen zoom
  expect_code 2 "a misspelt option"
  [ -s "$ERR" ] || fail "a misspelt option: nothing on the error stream"
  run_app 10 --headless --listen system --for -1
  expect_code 2 "--for -1"
}

case_refused_values() {
  run_app 10 --headless --listen fax
  expect_code 1 "--listen fax"
  expect_in "$ERR" "tarnix-desktop: --listen takes a call app (zoom, teams, meet, webex, slack, discord, facetime, browser) or system" "--listen fax"
  run_app 10 --headless --listen system --for 0
  expect_code 1 "--for 0"
  expect_in "$ERR" "tarnix-desktop: --for takes a number of seconds above zero" "--for 0"
}

case_list_calls_none() {
  start_sound
  run_app 10 --list-calls
  expect_code 0 "--list-calls"
  if [ "$(cat "$OUT")" != "No calls going on." ]; then
    fail "--list-calls without a call printed something else"
    show "$OUT" "$ERR"
  fi
}

case_list_calls_zoom() {
  start_sound
  start_private_x "$work"
  start_private_wm "$work"
  "$TARNIX_FAKECALL_DIR/zoom" --record tone >"$work/zoom.out" 2>"$work/zoom.err" </dev/null &
  PRIVATE_PIDS+=($!)
  local zoom_pid=$!
  # A browser that uses the microphone is a call, and its window's title is a web page's: this one tries to
  # retitle the terminal, clear the screen, forge a call of its own on a line of its own and turn the rest of
  # the line around.
  local title=$'page \e]0;owned\a\e[2J\rslack\tSlack\tpid 1\tslack\t\n\xe2\x80\xaeevil'
  "$TARNIX_FAKECALL_DIR/chrome" --record tone --window "$title" >"$work/chrome.out" 2>"$work/chrome.err" </dev/null &
  PRIVATE_PIDS+=($!)
  local chrome_pid=$!
  if ! wait_for_line "$work/zoom.out" "ready" 10 || ! wait_for_line "$work/chrome.out" "ready" 10; then
    fail "the zoom and browser helpers did not get ready"
    show "$work/zoom.err" "$work/chrome.err"
    return
  fi
  run_app 10 --list-calls
  expect_code 0 "--list-calls with a call"
  # app, display name, "pid N", file name, window title (none here), tab-separated.
  if ! grep -qP "^zoom\tZoom\tpid $zoom_pid\tzoom\t\$" "$OUT"; then
    fail "--list-calls with a zoom call: no line \"zoom<TAB>Zoom<TAB>pid $zoom_pid<TAB>zoom<TAB>\""
    show "$OUT" "$ERR"
  fi
  # The browser's call is one line too, its title quoted as outside text; nothing reaches the terminal
  # that it would act on.
  local browser_line=$'browser\tBrowser\tpid '"$chrome_pid"$'\tchrome\t'
  browser_line+='page \u{1b}]0;owned\u{7}\u{1b}[2J\rslack\tSlack\tpid 1\tslack\t\n\u{202e}evil'
  if ! grep -qxF -- "$browser_line" "$OUT"; then
    fail "--list-calls with a browser call: no line \"$browser_line\""
    cat -A "$OUT" >&2
    show "$ERR"
  fi
  if [ "$(wc -l <"$OUT")" != 2 ] || LC_ALL=C grep -q $'[\a\e\r]' "$OUT" || grep -qF $'\xe2\x80\xae' "$OUT"; then
    fail "--list-calls with a browser call: not one line for each call, or control characters printed"
    cat -A "$OUT" >&2
  fi
}

# A meeting app in a pid namespace of its own, as Flatpak runs one: it names itself process 1 to the sound
# server, and is listed under its process id here.
case_list_calls_sandboxed() {
  start_sound
  unshare --pid --fork --mount-proc --kill-child "$TARNIX_FAKECALL_DIR/zoom" --record tone \
    >"$work/zoom.out" 2>"$work/zoom.err" </dev/null &
  local outer=$!
  PRIVATE_PIDS+=("$outer")
  if ! wait_for_line "$work/zoom.out" "ready" 10; then
    fail "the sandboxed zoom helper did not get ready"
    show "$work/zoom.err"
    return
  fi
  local zoom_pid
  zoom_pid=$(tr -d ' ' <"/proc/$outer/task/$outer/children")
  # unshare waits with the ending signals blocked: the app is ended first, by its id here.
  PRIVATE_PIDS=("$zoom_pid" "${PRIVATE_PIDS[@]}")
  if ! pactl list source-outputs | grep -qF 'application.process.id = "1"'; then
    fail "the sandboxed zoom helper does not name itself process 1"
    pactl list source-outputs >&2
  fi
  run_app 10 --list-calls
  expect_code 0 "--list-calls with a sandboxed call"
  if ! grep -qP "^zoom\tZoom\tpid $zoom_pid\tzoom\t\$" "$OUT"; then
    fail "--list-calls with a sandboxed zoom call: no line \"zoom<TAB>Zoom<TAB>pid $zoom_pid<TAB>zoom<TAB>\""
    show "$OUT" "$ERR"
  fi
}

case_not_paired() {
  start_dev_server "$work" "$TARNIX_DEV_SERVER"
  run_app 20 --headless --server "$DEV_URL"
  expect_code 0 "headless without a token"
  expect_in "$OUT" "This computer is not connected to Velmora yet: run with --pair first." "headless without a token"
}

case_pair() {
  start_dev_server "$work" "$TARNIX_DEV_SERVER"
  pair || return 0
  # The code the server handed out is printed, with the address where it is approved.
  local code
  code=$(sed -n 's/.*pairing code \([^ ]*\) for.*/\1/p' "$DEV_LOG" | head -n 1)
  if [ -z "$code" ]; then
    fail "the server handed out no pairing code"
    show "$DEV_LOG"
  else
    expect_in "$OUT" "$code" "the pairing code"
  fi
  grep -qE "https?://" "$OUT" || { fail "no approval address printed"; show "$OUT"; }
  expect_in "$DEV_LOG" "pairing approved" "the server's approval"
  local tokens
  tokens=$(find "$work" -name tokens.json -type f | head -n 1)
  if [ -z "$tokens" ]; then
    fail "no tokens.json after pairing without a session bus"
    find "$work" >&2
  elif [ "$(stat -c %a "$tokens")" != 600 ]; then
    fail "tokens.json has mode $(stat -c %a "$tokens"), expected 600"
  fi
  # The token is never shown: no long text of the file (the token; addresses aside) is in the output.
  if [ -n "$tokens" ]; then
    local value secrets=0
    while read -r value; do
      secrets=$((secrets + 1))
      if grep -qF -- "$value" "$OUT" "$ERR"; then fail "a text of tokens.json appears in the output"; fi
    done < <(grep -o '"[^"]\{16,\}"' "$tokens" | tr -d '"' | grep -v '://')
    [ "$secrets" -gt 0 ] || { fail "no token in tokens.json"; cat "$tokens" >&2; }
  fi
}

# With a credential store on the session bus the token goes there, and the next run finds it.
case_pair_keyring() {
  start_private_keyring "$work"
  start_dev_server "$work" "$TARNIX_DEV_SERVER" --strict-tokens
  start_sound
  pair || return 0
  if [ -n "$(find "$work" -name tokens.json)" ]; then
    fail "a tokens.json was written beside a working keyring"
    find "$work" -name tokens.json -exec cat {} + >&2
  fi
  # The server takes only the token it handed out: a meeting means the token came back from the keyring.
  run_app 30 --headless --server "$DEV_URL" --listen system --for 1
  expect_code 0 "a run after pairing into the keyring"
  wait_for_line "$DEV_LOG" "meeting_start" 5 || { fail "the token from the keyring was not taken"; show "$OUT" "$DEV_LOG"; }
}

# A settings file that cannot be read: the run says so and goes on with the defaults. Headless runs never
# save settings, so the user's file stays as it was (a run that saves keeps it aside first: unit tests).
case_broken_config() {
  start_dev_server "$work" "$TARNIX_DEV_SERVER"
  local folder="$XDG_CONFIG_HOME/tq5/Tarnix/config" broken='{"accounts": [{"name": '
  mkdir -p "$folder"
  printf '%s' "$broken" >"$folder/config.json"
  pair || return 0
  expect_in "$OUT" "$folder/config.json is not valid (" "the warning"
  expect_in "$OUT" "); using the defaults" "the warning"
  if [ "$(cat "$folder/config.json")" != "$broken" ]; then
    fail "a headless run changed the settings file"
    cat "$folder/config.json" >&2
  fi
  [ ! -e "$folder/config.broken" ] || fail "a headless run moved the settings file aside"
}

case_listen_for() {
  start_dev_server "$work" "$TARNIX_DEV_SERVER"
  start_sound
  pair || return 0
  run_app 30 --headless --server "$DEV_URL" --listen system --for 3
  expect_code 0 "--listen system --for 3"
  expect_in "$OUT" "quitting" "--listen system --for 3"
  wait_for_line "$DEV_LOG" "meeting_end" 5 || true
  expect_in "$DEV_LOG" "meeting_start" "the server's view of --for 3"
  expect_in "$DEV_LOG" "meeting_end" "the server's view of --for 3"
}

# The number of whole seconds of audio the server has received on CHANNEL (0 microphone, 1 call audio).
seconds_heard() {
  grep -c "audio channel $1:" "$DEV_LOG" || true
}

# Listening to the whole computer while another app's sounds start and end, as a meeting app's do: the
# call audio carries those sounds and falls silent after them (so the silence gate sends nothing more),
# while the microphone goes on. No ended sound may leave the microphone's voice in the call audio.
case_listen_system_streams_end() {
  start_listening || return 0
  local i
  for i in 1 2 3; do
    "$TARNIX_FAKECALL_DIR/other" --play 660 --stay 1 >/dev/null 2>&1 </dev/null || fail "the sound of another app did not play"
  done
  # The silence gate's 1.5 s after the last sound, and the server's count of the last whole second.
  sleep 3
  local call_before mic_before
  call_before=$(seconds_heard 1)
  mic_before=$(seconds_heard 0)
  sleep 3
  if [ "$call_before" -lt 1 ]; then
    fail "the other app's sounds were not heard as call audio"
    show "$DEV_LOG" "$OUT"
  fi
  if [ "$(seconds_heard 1)" != "$call_before" ]; then
    fail "call audio went on after every other sound had ended ($call_before s, then $(seconds_heard 1) s)"
    show "$DEV_LOG" "$OUT"
  fi
  if [ "$(seconds_heard 0)" -le "$mic_before" ]; then
    fail "the microphone was not heard"
    show "$DEV_LOG" "$OUT"
  fi
  kill -INT "$APP_PID"
  wait_app 20
  expect_code 0 "--listen system after an interrupt"
}

# Starts a paired listening run in the background and waits until the server sees its meeting. Arguments
# go to the development server. SIGHUP is given its default action in the program (a shell that was itself
# started with it ignored, as by nohup, would hand that on).
start_listening() {
  start_dev_server "$work" "$TARNIX_DEV_SERVER" "$@"
  start_sound
  pair || return 1
  env --default-signal=HUP "$TARNIX_DESKTOP" --headless --server "$DEV_URL" --listen system >"$OUT" 2>"$ERR" </dev/null &
  APP_PID=$!
  if ! wait_for_line "$DEV_LOG" "meeting_start" 20; then
    fail "the meeting did not start"
    show "$OUT" "$ERR" "$DEV_LOG"
    return 1
  fi
}

# Waits at most SECONDS for the app to end; sets CODE (or fails and kills it).
wait_app() {
  local seconds=$1 i
  for ((i = 0; i < seconds * 10; i++)); do
    kill -0 "$APP_PID" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$APP_PID" 2>/dev/null; then
    fail "the app did not end within $seconds s"
    kill -KILL "$APP_PID" 2>/dev/null || true
  fi
  CODE=0
  wait "$APP_PID" || CODE=$?
  APP_PID=""
}

case_interrupt() {
  start_listening || return 0
  kill -INT "$APP_PID"
  wait_app 20
  expect_code 0 "one interrupt"
  # "interrupted: quitting" comes first, then the shutdown's own "quitting".
  local first second
  first=$(grep -nF "interrupted: quitting" "$OUT" | head -n 1 | cut -d: -f1 || true)
  second=$(grep -nE "app: quitting\$" "$OUT" | head -n 1 | cut -d: -f1 || true)
  if [ -z "$first" ] || [ -z "$second" ] || [ "$first" -ge "$second" ]; then
    fail "one interrupt: expected \"interrupted: quitting\" then \"quitting\""
    show "$OUT" "$ERR"
  fi
  wait_for_line "$DEV_LOG" "meeting_end" 5 || { fail "the meeting was not ended"; show "$DEV_LOG"; }
}

# The sound server ends for good during a listening run: the microphone stops at once, and once the call's
# audio has been tried again for its reopening time the user is told that the call is no longer heard, and
# with nothing left captured the meeting ends.
case_sound_server_gone() {
  start_listening || return 0
  if ! wait_for_line "$DEV_LOG" 'capturing {"mic":true,"system":true' 20; then
    fail "the run did not say it captures the microphone and the call's audio"
    show "$OUT" "$DEV_LOG"
    return
  fi
  local pid pulse_pid=""
  for pid in "${PRIVATE_PIDS[@]}"; do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = pulseaudio ] && pulse_pid=$pid
  done
  [ -n "$pulse_pid" ] || { fail "no private PulseAudio to end"; return; }
  kill -TERM "$pulse_pid"
  local ended_at
  ended_at=$(date +%s%N)
  if ! wait_for_line "$OUT" "Velmora cannot hear the call: Stopped hearing the call: the audio device went away" 20; then
    fail "the user was not told that the call is no longer heard"
    show "$OUT"
  fi
  if ! wait_for_line "$DEV_LOG" "meeting_end" 20; then
    fail "the meeting did not end with nothing captured"
    show "$OUT" "$DEV_LOG"
  fi
  echo "the meeting ended $((($(date +%s%N) - ended_at) / 1000000)) ms after the sound server ended"
  expect_in "$DEV_LOG" 'capturing {"mic":false,"system":true' "the server's view once the microphone stopped"
  kill -INT "$APP_PID"
  wait_app 20
  expect_code 0 "the run after the sound server ended"
}

# Two interrupts delivered together (see interrupt_twice.cpp), as two quick presses of Ctrl+C are.
case_second_interrupt() {
  start_listening || return 0
  "$TARNIX_INTERRUPT_TWICE" "$APP_PID" || fail "the interrupts could not be sent"
  wait_app 20
  expect_code 130 "a second interrupt"
}

# A service manager's TERM, or the HUP of a closed terminal, ends a listen as Ctrl+C does: the meeting ends on
# the server and the program quits with exit code 0 within the shutdown's limits.
end_listen_by() {
  local signal=$1 line=$2
  start_listening || return 0
  kill -"$signal" "$APP_PID"
  wait_app "$SHUTDOWN_LIMIT"
  expect_code 0 "SIG$signal during a listen"
  expect_in "$OUT" "$line" "SIG$signal during a listen"
  expect_in "$OUT" "app: quitting" "SIG$signal during a listen"
  wait_for_line "$DEV_LOG" "meeting_end" 5 || { fail "SIG$signal: the meeting was not ended"; show "$DEV_LOG"; }
}

case_terminate() {
  end_listen_by TERM "terminated (SIGTERM): quitting"
}

case_hang_up() {
  end_listen_by HUP "hung up (SIGHUP): quitting"
}

# A second TERM while the program shuts down ends it at once, as a second Ctrl+C does. The server holds the
# client's close for a while, so that the shutdown is still going on when the second signal comes.
case_second_terminate() {
  start_listening --hold-after-meeting-end-ms 20000 || return 0
  kill -TERM "$APP_PID"
  if ! wait_for_line "$OUT" "app: quitting" 10; then
    fail "the shutdown did not begin"
    show "$OUT" "$ERR"
    return
  fi
  wait_for_line "$DEV_LOG" "not read for" 10 || { fail "the server did not hold the close"; show "$DEV_LOG"; }
  kill -TERM "$APP_PID"
  wait_app 5
  expect_code 130 "a second TERM during the shutdown"
}

# in_dns_namespace CASE WHAT: runs CASE in a network and mount namespace of its own, whose name server is
# 127.0.0.1 (see use_own_name_server).
in_dns_namespace() {
  local namespace=(unshare --mount --net)
  [ "$(id -u)" = 0 ] || namespace=(unshare --user --map-root-user --mount --net)
  if ! "${namespace[@]}" "$here/system_test.sh" "$1"; then
    fail "$2 (the case inside the namespace says why)"
  fi
}

# Inside the namespace: names are looked up at 127.0.0.1 alone, which waits 30 s for an answer.
use_own_name_server() {
  ip link set lo up
  printf 'nameserver 127.0.0.1\noptions timeout:30 attempts:5\n' >"$work/resolv.conf"
  printf 'hosts: files dns\n' >"$work/nsswitch.conf"
  mount --bind "$work/resolv.conf" /etc/resolv.conf
  if [ -e /etc/nsswitch.conf ]; then mount --bind "$work/nsswitch.conf" /etc/nsswitch.conf; fi
  # A name service cache of the machine would answer in the name server's place.
  if [ -d /run/nscd ]; then mount -t tmpfs none /run/nscd; fi
}

# A name lookup that never answers does not hold the end of the program. In a mount and network namespace of
# its own, resolv.conf names a name server that takes the question and keeps silent.
case_stuck_lookup() {
  in_dns_namespace stuck_lookup_in_namespace "a TERM while the name lookup hangs"
}

case_stuck_lookup_in_namespace() {
  use_own_name_server
  "$TARNIX_SILENT_DNS" 127.0.0.1 >"$work/dns.out" 2>"$work/dns.err" </dev/null &
  PRIVATE_PIDS+=($!)
  if ! wait_for_line "$work/dns.out" "ready" 10; then
    fail "the silent name server did not start"
    show "$work/dns.err"
    return
  fi
  "$TARNIX_DESKTOP" --headless --pair --server wss://velmora.stuck-lookup.test/desktop >"$OUT" 2>"$ERR" \
    </dev/null &
  APP_PID=$!
  if ! wait_for_line "$work/dns.out" "asked" 20; then
    fail "the program did not look the server's name up"
    show "$OUT" "$ERR"
    return
  fi
  kill -TERM "$APP_PID"
  wait_app "$SHUTDOWN_LIMIT"
  expect_code 0 "a TERM while the name lookup hangs"
  expect_in "$OUT" "app: quitting" "a TERM while the name lookup hangs"
}

# A name lookup that the run time's end left behind answers later: the thread ends after the run time is
# gone, and touches nothing the run time freed.
case_lookup_left_behind() {
  in_dns_namespace lookup_left_behind_in_namespace "a name lookup that ends after the run time"
}

case_lookup_left_behind_in_namespace() {
  use_own_name_server
  CODE=0
  timeout -s KILL 60 "$TARNIX_LOOKUP_LEFT_BEHIND" >"$OUT" 2>"$ERR" </dev/null || CODE=$?
  expect_code 0 "a name lookup that ends after the run time"
  expect_in "$OUT" "the lookup ended after the run time" "a name lookup that ends after the run time"
}

# A keychain that does not answer (locked, its unlock prompt waiting for nobody) is not a missing token: a
# headless run says so and fails, where without a token it would say "not connected" and end with 0.
case_keychain_silent() {
  start_dev_server "$work" "$TARNIX_DEV_SERVER"
  start_private_bus "$work"
  "$TARNIX_SILENT_KEYCHAIN" >"$work/keychain.out" 2>"$work/keychain.err" </dev/null &
  PRIVATE_PIDS+=($!)
  if ! wait_for_line "$work/keychain.out" "ready" 10; then
    fail "the silent keychain did not start"
    show "$work/keychain.err"
    return
  fi
  run_app 30 --headless --server "$DEV_URL" --listen system --for 1
  expect_code 1 "a keychain that does not answer"
  expect_in "$ERR" "tarnix-desktop: the system keychain did not answer (no answer within 5 s), so this computer's token cannot be read: unlock the keychain and try again" "a keychain that does not answer"
  if grep -qF "not connected to Velmora yet" "$OUT"; then
    fail "a keychain that does not answer was taken for a missing token"
    show "$OUT"
  fi
}

# What the desktop cases share: a paired account on a private server and sound server, a private X server,
# and a stand-in xdg-open in $work/bin that notes in $work/opened what it is given (and in $work/opened.env
# the GTK and WebKit settings it got from its environment).
start_desktop_world() {
  start_dev_server "$work" "$TARNIX_DEV_SERVER"
  start_sound
  pair || return 1
  start_private_x "$work"
  mkdir -p "$work/bin"
  printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s/opened"\nenv | grep -E "^(GDK|WEBKIT)_" >>"%s/opened.env"\n' \
    "$work" "$work" >"$work/bin/xdg-open"
  chmod +x "$work/bin/xdg-open"
}

# The desktop mode on a private X server: it runs beside its tray, its window made but hidden
# (--background: nothing asks for it), until the user quits.
case_desktop() {
  start_dev_server "$work" "$TARNIX_DEV_SERVER"
  start_sound
  pair || return 0
  start_private_x "$work"
  local log="$XDG_DATA_HOME/tq5/Tarnix/data/tarnix-desktop.log"
  "$TARNIX_DESKTOP" --background --server "$DEV_URL" >"$OUT" 2>"$ERR" </dev/null &
  APP_PID=$!
  if ! wait_for_line "$log" "connected to $DEV_URL" 20; then
    fail "the desktop mode did not connect"
    show "$OUT" "$ERR" "$log"
  fi
  if grep -qF "could not be made" "$log"; then
    fail "the desktop mode could not make its tray or window"
    show "$log"
  fi
  # The system shows the process by the program's name.
  if [ "$(cat "/proc/$APP_PID/comm")" != tarnix-desktop ] || ! pgrep -x tarnix-desktop | grep -qx "$APP_PID"; then
    fail "the process is not shown as tarnix-desktop: $(cat "/proc/$APP_PID/comm")"
  fi
  # Nothing draws with OpenGL in the tray program: no software renderer is loaded (a GPU's own driver is
  # no software renderer either).
  if grep -q swrast_dri "/proc/$APP_PID/maps"; then
    fail "the tray program loaded a software OpenGL renderer"
    grep swrast_dri "/proc/$APP_PID/maps" | head -3 >&2
  fi
  # Nothing shows the window: it holds no web view, so no web process runs for it.
  local children
  children=$(ps -o comm= --ppid "$APP_PID" || true)
  if grep -q WebKit <<<"$children"; then
    fail "the hidden window started web processes"
    echo "$children" >&2
  fi
  kill -INT "$APP_PID"
  wait_app 20
  expect_code 0 "the desktop mode after an interrupt"
  expect_in "$log" "app: quitting" "the desktop log"
}

# TERM ends a listen of the desktop mode as the tray's Quit does: the meeting ends on the server, exit code 0.
case_desktop_terminate() {
  start_desktop_world || return 0
  local log="$XDG_DATA_HOME/tq5/Tarnix/data/tarnix-desktop.log"
  "$TARNIX_DESKTOP" --background --server "$DEV_URL" --listen system >"$OUT" 2>"$ERR" </dev/null &
  APP_PID=$!
  if ! wait_for_line "$DEV_LOG" "meeting_start" 20; then
    fail "the desktop mode did not start the meeting"
    show "$OUT" "$ERR" "$log"
  fi
  kill -TERM "$APP_PID"
  wait_app "$SHUTDOWN_LIMIT"
  expect_code 0 "the desktop mode after a TERM"
  expect_in "$log" "terminated (SIGTERM): quitting" "the desktop log"
  wait_for_line "$DEV_LOG" "meeting_end" 5 || { fail "the desktop mode did not end the meeting"; show "$DEV_LOG"; }
}

# An app thread that fails ends the desktop mode with exit code 1 instead of leaving a tray without an app,
# and lets go of the single-instance lock: the next start is a first copy again. The failure is made by a
# seam that only builds with the tests carry.
case_desktop_app_fails() {
  start_desktop_world || return 0
  local log="$XDG_DATA_HOME/tq5/Tarnix/data/tarnix-desktop.log"
  TARNIX_TEST_FAIL_APP_THREAD=1 "$TARNIX_DESKTOP" --background --server "$DEV_URL" >"$OUT" 2>"$ERR" </dev/null &
  APP_PID=$!
  wait_app 20
  expect_code 1 "the desktop mode whose app thread failed"
  expect_in "$ERR" "tarnix-desktop: the app could not run" "the desktop mode whose app thread failed"
  expect_in "$log" "the app's thread panicked: the app thread was made to fail for a test" "the desktop log"

  "$TARNIX_DESKTOP" --background --server "$DEV_URL" >"$work/again.out" 2>"$work/again.err" </dev/null &
  APP_PID=$!
  wait_for_line "$log" "connected to $DEV_URL" 20 || { fail "the next start did not connect"; show "$log"; }
  if grep -qF "Velmora already runs" "$log"; then
    fail "the failed copy still held the single-instance lock"
    show "$log"
  fi
  kill -TERM "$APP_PID"
  wait_app "$SHUTDOWN_LIMIT"
  expect_code 0 "the next start after a TERM"
}

# A second start tells the running copy to show its window and ends. A copy started with --background
# opens the account's web address in the browser instead (here a stand-in xdg-open that notes it).
case_desktop_second_copy() {
  start_desktop_world || return 0
  local log="$XDG_DATA_HOME/tq5/Tarnix/data/tarnix-desktop.log"
  PATH="$work/bin:$PATH" "$TARNIX_DESKTOP" --background --server "$DEV_URL" >"$OUT" 2>"$ERR" </dev/null &
  APP_PID=$!
  wait_for_line "$log" "connected to $DEV_URL" 20 || { fail "the first copy did not connect"; show "$log"; }
  local first_out="$OUT"
  OUT="$work/second.out" ERR="$work/second.err"
  run_app 20 --background --server "$DEV_URL"
  expect_code 0 "a second copy"
  expect_in "$log" "Velmora already runs: it was asked to show its window" "the second copy's log"
  expect_in "$log" "Velmora was opened again: showing its window" "the first copy's log"
  local web=${DEV_URL/ws:/http:}
  web=${web%/desktop}
  if ! wait_for_line "$work/opened" "$web" 10; then
    fail "the first copy did not open $web in the browser"
    show "$work/opened" "$log"
  fi
  # The browser gets the user's environment, not settings the program made for itself.
  if [ -s "$work/opened.env" ]; then
    fail "the browser inherited the program's own settings"
    show "$work/opened.env"
  fi
  OUT="$first_out"
  kill -INT "$APP_PID"
  wait_app 20
  expect_code 0 "the first copy after an interrupt"
}

# Without --background the window shows at start, with the account's web app, which can get a sign-in
# ticket; the browser stays closed.
case_desktop_window() {
  start_desktop_world || return 0
  local log="$XDG_DATA_HOME/tq5/Tarnix/data/tarnix-desktop.log"
  PATH="$work/bin:$PATH" "$TARNIX_DESKTOP" --server "$DEV_URL" >"$OUT" 2>"$ERR" </dev/null &
  APP_PID=$!
  local i shown=""
  for ((i = 0; i < 200; i++)); do
    shown=$(xdotool search --onlyvisible --name '^Velmora$' 2>/dev/null || true)
    [ -n "$shown" ] && break
    sleep 0.1
  done
  [ -n "$shown" ] || { fail "the window did not show"; show "$log" "$ERR"; }
  # The server's web app in the window asks for a sign-in ticket through the page bridge, the app gets one
  # from the server, and the page tells the server that it came.
  if ! wait_for_line "$DEV_LOG" "the web app got a sign-in ticket (32 characters)" 20; then
    fail "the web app in the window did not get its ticket"
    show "$DEV_LOG" "$log"
  fi
  if [ -e "$work/opened" ]; then
    fail "the browser was opened"
    show "$work/opened"
  fi
  kill -INT "$APP_PID"
  wait_app 20
  expect_code 0 "the desktop mode with its window after an interrupt"
}

# The browser that a link opens is none of the program's business: it holds nothing of the program's (no
# socket, no file, no lock), its signals are its own, and the program neither waits for it at quit nor
# leaves anything behind in it. The stand-in browser here stays open, as a browser that xdg-open runs in the
# foreground does; two links are opened at once.
case_desktop_opener() {
  start_desktop_world || return 0
  local log="$XDG_DATA_HOME/tq5/Tarnix/data/tarnix-desktop.log"
  mkdir -p "$work/slow-bin"
  printf '#!/bin/sh\nprintf "%%s\\n" "$$" >>"%s/browsers"\nexec sleep 300\n' "$work" >"$work/slow-bin/xdg-open"
  chmod +x "$work/slow-bin/xdg-open"
  # The program starts with the standard descriptors only, whatever this script holds open.
  (
    for fd in $(ls "/proc/$BASHPID/fd"); do [ "$fd" -gt 2 ] && eval "exec $fd>&-"; done
    PATH="$work/slow-bin:$PATH" exec "$TARNIX_DESKTOP" --background --server "$DEV_URL" >"$OUT" 2>"$ERR" </dev/null
  ) &
  APP_PID=$!
  wait_for_line "$log" "connected to $DEV_URL" 20 || { fail "the program did not connect"; show "$log"; return; }
  # Whatever the program opens itself is closed when it starts another program.
  local fd flags open=""
  for fd in $(ls "/proc/$APP_PID/fdinfo"); do
    [ "$fd" -gt 2 ] || continue
    flags=$(awk '/^flags:/ {print $2}' "/proc/$APP_PID/fdinfo/$fd" 2>/dev/null) || continue
    [ -n "$flags" ] || continue
    if (((8#$flags & 8#2000000) == 0)); then open+=" $fd:$(readlink "/proc/$APP_PID/fd/$fd")"; fi
  done
  [ -z "$open" ] || fail "descriptors of the program a started program would inherit:$open"

  # A second copy started with --background has the first one open its web address: twice, at once.
  OUT="$work/second.out" ERR="$work/second.err" run_app 20 --background --server "$DEV_URL"
  OUT="$work/third.out" ERR="$work/third.err" run_app 20 --background --server "$DEV_URL"
  local i browsers=()
  for ((i = 0; i < 100; i++)); do
    mapfile -t browsers <"$work/browsers" 2>/dev/null || true
    [ "${#browsers[@]}" -ge 2 ] && [ "$(cat "/proc/${browsers[1]}/comm" 2>/dev/null)" = sleep ] &&
      [ "$(cat "/proc/${browsers[0]}/comm" 2>/dev/null)" = sleep ] && break
    sleep 0.1
  done
  [ "${#browsers[@]}" -ge 2 ] || { fail "the two links were not opened"; show "$log"; return; }
  local browser waiters=() waiter
  for browser in "${browsers[@]}"; do
    PRIVATE_PIDS+=("$browser")
    waiter=$(awk '{print $4}' "/proc/$browser/stat")
    waiters+=("$waiter")
    [ "$waiter" != "$APP_PID" ] && [ "$waiter" -gt 1 ] && PRIVATE_PIDS+=("$waiter")
  done

  # holds PID: what PID holds beyond its standard descriptors, one "fd -> target" a line.
  holds() {
    local pid=$1 fd
    for fd in $(ls "/proc/$pid/fd" 2>/dev/null); do
      [ "$fd" -gt 2 ] && echo "$fd -> $(readlink "/proc/$pid/fd/$fd")"
    done
    return 0
  }
  for browser in "${browsers[@]}"; do
    if [ -n "$(holds "$browser")" ]; then
      fail "the browser holds descriptors of the program"
      holds "$browser" >&2
    fi
  done
  # What waits for the browser holds the pipe on which it tells how the browser ended, and nothing else.
  for waiter in "${waiters[@]}"; do
    if [ "$(holds "$waiter" | grep -cv ' -> pipe:')" != 0 ] || [ "$(holds "$waiter" | wc -l)" != 1 ]; then
      fail "what waits for the browser holds more than its own pipe"
      holds "$waiter" >&2
    fi
  done
  # Its signals are its own: a TERM ends it, not the program.
  kill -TERM "${waiters[0]}"
  for ((i = 0; i < 50; i++)); do kill -0 "${waiters[0]}" 2>/dev/null || break; sleep 0.1; done
  kill -0 "${waiters[0]}" 2>/dev/null && fail "what waits for the browser survived a TERM"
  sleep 0.5
  if ! kill -0 "$APP_PID" 2>/dev/null || grep -qF "quitting" "$log"; then
    fail "a TERM to what waits for the browser ended the program"
    show "$log"
  fi

  # The quit does not wait for the browser that is still open: well within the run time's own 2 s.
  local started ended
  started=$(date +%s%N)
  kill -TERM "$APP_PID"
  wait_app "$SHUTDOWN_LIMIT"
  ended=$(date +%s%N)
  expect_code 0 "the quit with a browser open"
  echo "quit with a browser open: $(((ended - started) / 1000000)) ms"
  if (((ended - started) / 1000000 >= 2000)); then
    fail "the quit took $(((ended - started) / 1000000)) ms with a browser open"
    show "$log"
  fi
  for browser in "${browsers[@]}"; do
    if [ -n "$(holds "$browser")" ]; then
      fail "after the quit, the browser holds descriptors of the program"
      holds "$browser" >&2
    fi
  done
  # The next start is a first copy at once: nothing left behind holds the single-instance lock.
  local mark
  mark=$(wc -l <"$log")
  "$TARNIX_DESKTOP" --background --server "$DEV_URL" >"$work/again.out" 2>"$work/again.err" </dev/null &
  APP_PID=$!
  for ((i = 0; i < 200; i++)); do
    tail -n +"$((mark + 1))" "$log" | grep -qF -e "connected to $DEV_URL" -e "Velmora already runs" && break
    sleep 0.1
  done
  if ! tail -n +"$((mark + 1))" "$log" | grep -qF "connected to $DEV_URL"; then
    fail "the next start did not become the first copy"
    show "$log"
  fi
  kill -TERM "$APP_PID"
  wait_app "$SHUTDOWN_LIMIT"
  expect_code 0 "the next start after a TERM"
}

# Without XDG_RUNTIME_DIR the copies meet in "tarnix-{uid}" of the temporary folder, a name anyone can guess.
# When something else stands there first (a link to elsewhere, a folder of another user), the desktop mode
# refuses to start, says why, and leaves it alone.
case_desktop_private_folder_taken() {
  start_private_x "$work"
  local tmp="$work/tmp" folder
  folder="$work/tmp/tarnix-$(id -u)"
  mkdir -p "$tmp/elsewhere"
  local -a stagings=(link)
  # Only root can give a folder away.
  [ "$(id -u)" = 0 ] && stagings+=(foreign)
  local staging why
  for staging in "${stagings[@]}"; do
    rm -rf "$folder"
    case $staging in
      link) ln -s "$tmp/elsewhere" "$folder" && why="is a symbolic link" ;;
      foreign) mkdir -m 0755 "$folder" && chown 65534:65534 "$folder" && why="belongs to another user" ;;
    esac
    CODE=0
    env -u XDG_RUNTIME_DIR TMPDIR="$tmp" timeout -s KILL 20 "$TARNIX_DESKTOP" --background >"$OUT" 2>"$ERR" </dev/null || CODE=$?
    expect_code 1 "a taken private folder ($staging)"
    expect_in "$ERR" "tarnix-desktop: Velmora's private folder $folder cannot be used" "a taken private folder ($staging)"
    expect_in "$ERR" "$folder $why" "a taken private folder ($staging)"
    if [ -n "$(ls -A "$tmp/elsewhere")" ] || { [ -d "$folder" ] && [ ! -L "$folder" ] && [ -n "$(ls -A "$folder")" ]; }; then
      fail "a taken private folder ($staging): something was written into it"
      ls -laR "$tmp" >&2
    fi
  done
}

# Without a display the desktop mode cannot start: it says so and ends with 1.
case_desktop_no_display() {
  run_app 20 --background
  expect_code 1 "the desktop mode without a display"
  expect_in "$ERR" "no display" "the desktop mode without a display"
}

name=${1:?usage: system_test.sh CASE}
if ! declare -F "case_$name" >/dev/null; then
  echo "no such case: $name" >&2
  exit 2
fi
"case_$name"
if [ "$failures" -ne 0 ]; then
  echo "$name: $failures failure(s)" >&2
  exit 1
fi
echo "$name: passed"
