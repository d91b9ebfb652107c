#!/usr/bin/env bash
# Measures the built program against a server that misbehaves: for each hostile mode of the development
# server (and, as the reference, a server that behaves), pairs a private HOME with it, listens to the
# computer headlessly for SECONDS (a private PulseAudio plays a 440 Hz tone), and prints one line:
#
#   mode, the program's peak memory (VmHWM), how many connections it opened, the seconds of microphone
#   audio the server received (whole seconds per connection), and how many raw control characters reached
#   its output (standard output is both the
#   log and the printed lines in a headless run; 0 means every one was escaped).
#
#   scripts/hostile-server.sh [SECONDS] [BUILD_DIR]     (20 s, build)
#
# With DESKTOP=1 the program runs in its desktop mode instead (tray, window and notifications on a private X
# server; no notification server, so notifications fall back to notify-send), and what is counted is its log
# file. MODES="..." picks the modes.
#
# The modes: oversize (a 2 MiB message), nested (100,000 levels), values (a million small values),
# values-fit (a projects list of tiny projects filling 1 MiB), control (control characters in every text
# field, then a closing message with such a reason), agents (a thousand "agent" messages a second).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
build=${2:-$root/build}
desktop=$build/src/app/tarnix-desktop
server=$build/tools/dev-server/tarnix-dev-server
[ -x "$desktop" ] && [ -x "$server" ] || { echo "build tarnix-desktop and tarnix-dev-server in $build first" >&2; exit 1; }

# shellcheck source=private-services.sh
source "$root/scripts/private-services.sh"
work=$(mktemp -d /tmp/tarnix-hostile-XXXXXX)
SERVER_PID=""
APP_PID=""
cleanup() {
  [ -n "$APP_PID" ] && kill -KILL "$APP_PID" 2>/dev/null || true
  [ -n "$SERVER_PID" ] && kill -TERM "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null || true
  stop_private_services
  [ -n "${KEEP_WORK:-}" ] && echo "kept $work" >&2 || rm -rf "$work"
}
trap cleanup EXIT
start_private_home "$work"
start_private_pulse "$work"
if [ -n "${DESKTOP:-}" ]; then start_private_x "$work"; fi

# measure MODE: one row of the table.
measure() {
  local mode=$1 args=() log="$work/$1.server" out="$work/$1.out" url peak=0 hwm
  [ "$mode" = none ] || args=(--hostile "$mode")
  "$server" --port 0 --approve-ms 0 "${args[@]}" >"$log" 2>&1 </dev/null &
  SERVER_PID=$!
  wait_for_line "$log" "listening on " 10 || { echo "$mode: the server did not start" >&2; cat "$log" >&2; return 1; }
  url=$(sed -n 's/.*listening on \(ws:[^ ]*\).*/\1/p' "$log" | head -n 1)
  timeout -s KILL 60 "$desktop" --headless --pair --server "$url" >"$work/$mode.pair" 2>&1 </dev/null || true

  local started=$SECONDS
  if [ -n "${DESKTOP:-}" ]; then
    # The desktop mode does not end by itself: it is interrupted once the listening is over.
    local file_log="$XDG_DATA_HOME/tq5/Tarnix/data/tarnix-desktop.log"
    rm -f "$file_log"
    "$desktop" --background --server "$url" --listen system --for "$seconds" >/dev/null 2>&1 </dev/null &
  else
    "$desktop" --headless --server "$url" --listen system --for "$seconds" >"$out" 2>&1 </dev/null &
  fi
  APP_PID=$!
  # The peak resident size the kernel kept for the process, read until it ends.
  while kill -0 "$APP_PID" 2>/dev/null; do
    hwm=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$APP_PID/status" 2>/dev/null || true)
    [ -n "$hwm" ] && [ "$hwm" -gt "$peak" ] && peak=$hwm
    if [ -n "${DESKTOP:-}" ] && [ $((SECONDS - started)) -ge $((seconds + 3)) ]; then
      kill -INT "$APP_PID" 2>/dev/null || true
      started=$((SECONDS + 3600))
    fi
    sleep 0.2
  done
  wait "$APP_PID" 2>/dev/null || true
  APP_PID=""
  if [ -n "${DESKTOP:-}" ]; then cp "$file_log" "$out" 2>/dev/null || : >"$out"; fi
  kill -TERM "$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=""

  local connections audio raw
  connections=$(grep -c "connected to ws://" "$out" || true)
  # The server reports each whole second of each channel, counted per connection: the microphone's audio
  # heard is the sum over the connections of their last report.
  audio=$(awk '/: audio channel 0: / { split($2, c, ":"); for (i = 1; i <= NF; i++) if ($i == "0:") s[c[1]] = $(i + 1) }
    END { t = 0; for (k in s) t += s[k]; print t }' "$log")
  raw=$(LC_ALL=C grep -caP '[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]' "$out" || true)
  printf '%-11s %8.1f MB %6s %10s s %8s\n' "$mode" "$(echo "$peak / 1024" | bc -l)" "$connections" \
    "${audio:-0}" "$raw"
}

printf '%-11s %11s %6s %12s %8s\n' mode "peak (RSS)" conns "audio heard" "raw ctrl"
for mode in ${MODES:-none oversize nested values values-fit control agents}; do
  measure "$mode"
done
