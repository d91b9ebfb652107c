#!/usr/bin/env bash
# Measures the memory of the whole desktop program: the program itself and every process it started (the
# web views' WebKitWebProcess and WebKitNetworkProcess), as PSS and RSS from /proc/PID/smaps_rollup, in three
# states:
#   background   started with --background, 15 s after the start (how it runs from the computer's start)
#   one-account  the window shown at start with one account, its web app loaded
#   two-accounts the window shown at start with two accounts (the accounts column beside the web app)
# Everything runs in a private desktop (Xvfb, PulseAudio, the development server, a private HOME); the
# program is paired with the development server headlessly first. Run as a user who may read the smaps of
# the program's processes (its own user, or root).
#
#   scripts/measure-memory.sh [--runs N] [--settle SECONDS] [STATE...]
#
# TARNIX_DESKTOP, TARNIX_DEV_SERVER and TARNIX_FAMILY_MEMORY name the programs (by default those of the
# build tree "build"). Each state prints one line per process (PSS, RSS, USS, and PSS "alone": see
# `measure`) and a total; the last lines sum up every state (the median of N runs, when more than one).
set -Eeuo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
desktop=${TARNIX_DESKTOP:-$root/build/src/app/tarnix-desktop}
dev_server=${TARNIX_DEV_SERVER:-$root/build/tools/dev-server/tarnix-dev-server}
family_memory=${TARNIX_FAMILY_MEMORY:-$root/build/tools/family-memory/tarnix-family-memory}

runs=1
settle=10
states=()
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    background | one-account | two-accounts) states+=("$1"); shift ;;
    *) echo "usage: $0 [--runs N] [--settle SECONDS] [background|one-account|two-accounts]..." >&2; exit 2 ;;
  esac
done
[ ${#states[@]} -gt 0 ] || states=(background one-account two-accounts)
for program in "$desktop" "$dev_server"; do
  [ -x "$program" ] || { echo "$program is not built (scripts/build.sh build)" >&2; exit 1; }
done

# shellcheck source=private-services.sh
source "$root/scripts/private-services.sh"
work=$(mktemp -d /tmp/tarnix-memory-XXXXXX)
APP_PID=""
cleanup() {
  if [ -n "$APP_PID" ]; then kill -KILL "$APP_PID" 2>/dev/null || true; wait "$APP_PID" 2>/dev/null || true; fi
  stop_private_services
  rm -rf "$work"
}
trap cleanup EXIT
start_private_home "$work"
start_dev_server "$work" "$dev_server"
start_private_pulse "$work"
start_private_x "$work"

"$desktop" --headless --pair --server "$DEV_URL" >"$work/pair.out" 2>&1 </dev/null || {
  echo "pairing with the development server failed:" >&2
  cat "$work/pair.out" >&2
  exit 1
}
# The settings: the paired development server as the one account, or beside a second account that is
# never reached (it only makes the accounts column show).
config="$XDG_CONFIG_HOME/tq5/Tarnix/config/config.json"
web=${DEV_URL/ws:/http:}
web=${web%/desktop}/
write_config() {
  local second=""
  [ "$1" = 2 ] && second=',
    { "name": "second.example", "server": "ws://127.0.0.1:9/desktop", "web": "http://127.0.0.1:9/" }'
  mkdir -p "$(dirname "$config")"
  cat >"$config" <<JSON
{
  "accounts": [
    { "name": "dev.example", "server": "$DEV_URL", "web": "$web" }$second
  ],
  "account": "dev.example"
}
JSON
}

# The pids of a process and of all its descendants (WebKit starts its processes as children, or as
# grandchildren through a sandbox helper).
family() {
  local top=$1
  awk -v top="$top" '
    { parent[$1] = $2 }
    END {
      keep[top] = 1; print top
      do {
        added = 0
        for (p in parent) if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; print p; added = 1 }
      } while (added)
    }' < <(for stat in /proc/[0-9]*/stat; do
             # pid (comm) state ppid ...: the name may hold blanks, so read after its last ")".
             line=$(cat "$stat" 2>/dev/null) || continue
             rest=${line##*) }
             set -- $rest
             echo "${line%% *} $2"
           done)
}

# Prints one line per process and the total; sets TOTAL_PSS, TOTAL_RSS, TOTAL_USS and TOTAL_ALONE (kB).
# PSS shares each page among all the processes that map it, other programs' included: it drops while other
# programs that use the same libraries (another WebKit program) run. USS, the pages no other process maps,
# moves with them too. "Alone" shares each page among the program's own processes only: the PSS the program
# has when nothing else shares its pages (tarnix-family-memory; it needs root, "-" without).
measure() {
  local pid name pss rss uss alone
  local -a pids
  local -A alone_of=()
  TOTAL_PSS=0
  TOTAL_RSS=0
  TOTAL_USS=0
  TOTAL_ALONE=-
  mapfile -t pids < <(family "$APP_PID")
  if [ -x "$family_memory" ]; then
    while read -r pid alone; do
      if [ "$pid" = total ]; then TOTAL_ALONE=$alone; else alone_of[$pid]=$alone; fi
    done < <("$family_memory" "${pids[@]}" 2>/dev/null || true)
  fi
  printf '  %-8s %-22s %10s %10s %10s %10s\n' pid process "PSS MB" "RSS MB" "USS MB" "alone MB"
  for pid in "${pids[@]}"; do
    [ -r "/proc/$pid/smaps_rollup" ] || continue
    name=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
    read -r pss rss uss < <(awk '/^Pss:/ { p = $2 } /^Rss:/ { r = $2 } /^Private_(Clean|Dirty):/ { u += $2 }
                                 END { print p, r, u }' "/proc/$pid/smaps_rollup" 2>/dev/null) || continue
    [ -n "$pss" ] && [ -n "$rss" ] && [ -n "$uss" ] || continue
    TOTAL_PSS=$((TOTAL_PSS + pss))
    TOTAL_RSS=$((TOTAL_RSS + rss))
    TOTAL_USS=$((TOTAL_USS + uss))
    alone=${alone_of[$pid]:-}
    printf '  %-8s %-22s %10.1f %10.1f %10.1f %10s\n' "$pid" "$name" "$(mb "$pss")" "$(mb "$rss")" "$(mb "$uss")" \
      "$([ -n "$alone" ] && mb "$alone" || echo -)"
  done
  printf '  %-8s %-22s %10.1f %10.1f %10.1f %10s\n' "" total "$(mb "$TOTAL_PSS")" "$(mb "$TOTAL_RSS")" \
    "$(mb "$TOTAL_USS")" "$([ "$TOTAL_ALONE" != - ] && mb "$TOTAL_ALONE" || echo -)"
  # Other WebKit programs share pages with this one and lower its PSS and USS.
  local others
  others=$(ps -e -o comm= | grep -c -E '^WebKit(WebProces|NetworkPr)$' || true)
  others=$((${others:-0} - ${#pids[@]} + 1))
  [ "$others" -le 0 ] || echo "  ($others WebKit processes of other programs ran: PSS and USS are lower than alone)"
}

mb() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }

# The count of sign-in tickets the development server has handed to a web app so far.
tickets() { grep -c "the web app got a sign-in ticket" "$DEV_LOG" || true; }

stop_app() {
  kill -INT "$APP_PID" 2>/dev/null || true
  local i
  for ((i = 0; i < 200; i++)); do kill -0 "$APP_PID" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$APP_PID" 2>/dev/null || true
  wait "$APP_PID" 2>/dev/null || true
  APP_PID=""
}

# run_state STATE: starts the program in that state, waits until it got there, measures, stops it.
run_state() {
  local state=$1 before
  case $state in
    background | one-account) write_config 1 ;;
    two-accounts) write_config 2 ;;
  esac
  before=$(tickets)
  if [ "$state" = background ]; then
    "$desktop" --background >"$work/app.out" 2>&1 </dev/null &
    APP_PID=$!
    sleep 15
  else
    "$desktop" >"$work/app.out" 2>&1 </dev/null &
    APP_PID=$!
    local i
    for ((i = 0; i < 300; i++)); do
      [ "$(tickets)" -gt "$before" ] && break
      sleep 0.1
    done
    if [ "$(tickets)" -le "$before" ]; then
      echo "$state: the web app in the window did not load" >&2
      cat "$work/app.out" >&2
      stop_app
      return 1
    fi
    sleep "$settle"
  fi
  if ! kill -0 "$APP_PID" 2>/dev/null; then
    echo "$state: the program ended early" >&2
    cat "$work/app.out" >&2
    return 1
  fi
  echo "== $state"
  measure
  stop_app
}

declare -A results
for state in "${states[@]}"; do
  values=()
  for ((run = 1; run <= runs; run++)); do
    run_state "$state"
    values+=("$TOTAL_PSS $TOTAL_RSS $TOTAL_USS $TOTAL_ALONE")
  done
  # The run with the median PSS (alone when known).
  results[$state]=$(printf '%s\n' "${values[@]}" | sort -n -k4,4 -k1,1 | sed -n "$(((runs + 1) / 2))p")
done

echo "== summary (whole program: the program and its web processes)"
for state in "${states[@]}"; do
  read -r pss rss uss alone <<<"${results[$state]}"
  printf '  %-14s PSS %7.1f MB   RSS %7.1f MB   USS %7.1f MB   alone %7s MB\n' "$state" "$(mb "$pss")" \
    "$(mb "$rss")" "$(mb "$uss")" "$([ "$alone" != - ] && mb "$alone" || echo -)"
done
