# Private services for a run of tarnix-desktop, shared by scripts/run.sh and the system tests.
# Source it; everything it starts is stopped by pid in stop_private_services (call it from an EXIT trap).
#
#   start_private_home DIR          HOME, XDG folders and a D-Bus address that leads nowhere, under DIR
#   start_private_pulse DIR         a PulseAudio of our own (null sink "spk", a 440 Hz sine source "tone")
#   start_private_pipewire DIR FEED...  the same on a PipeWire of our own (with WirePlumber, its PulseAudio
#                                   service and a session bus of their own): "tone" is a pipe source that
#                                   the command FEED... FIFO keeps fed with a 440 Hz tone
#   start_private_sound DIR FEED... the one of the two that TARNIX_TEST_SOUND_SERVER names (pulseaudio, the
#                                   default, or pipewire)
#   start_private_bus DIR           a session bus of our own, exported as DBUS_SESSION_BUS_ADDRESS
#   start_private_keyring DIR       a session bus of our own with an unlocked GNOME Keyring on it
#   start_private_x DIR             an X server of our own (Xvfb on a free display), exported as DISPLAY
#   start_private_wm DIR            openbox on that X server: windows are managed and listed, as on a desktop
#   start_dev_server DIR BIN [ARGS] the development server on a free loopback port; sets DEV_URL, DEV_LOG
#   wait_for_line FILE TEXT SECONDS true once FILE has a line containing TEXT

PRIVATE_PIDS=()

stop_private_services() {
  local pid
  for pid in "${PRIVATE_PIDS[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${PRIVATE_PIDS[@]}"; do
    # Bounded: a service that ignores TERM for 3 s is killed.
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  PRIVATE_PIDS=()
}

wait_for_line() {
  local file=$1 text=$2 seconds=$3 i
  for ((i = 0; i < seconds * 10; i++)); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

start_private_home() {
  local dir=$1
  mkdir -p "$dir/home" "$dir/config" "$dir/data" "$dir/cache" "$dir/run"
  chmod 700 "$dir/home" "$dir/run"
  export HOME="$dir/home"
  export XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" XDG_CACHE_HOME="$dir/cache"
  export XDG_RUNTIME_DIR="$dir/run"
  # No session bus, and nothing may autolaunch one: tokens go to the file.
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/no-bus"
  unset DISPLAY WAYLAND_DISPLAY
  # No PulseAudio until one of our own is started.
  printf 'autospawn = no\n' >"$dir/client.conf"
  export PULSE_CLIENTCONFIG="$dir/client.conf"
  export PULSE_SERVER="unix:$dir/no-pulse"
  export NO_COLOR=1
  # No accessibility bus either: GTK would only warn that it cannot reach one.
  export NO_AT_BRIDGE=1
}

start_private_pulse() {
  local dir=$1 socket="$1/pulse-native"
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --realtime=no --high-priority=no \
    --log-target=stderr --log-level=error \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$socket" \
    -L "module-null-sink sink_name=spk sink_properties=device.description=Speakers" \
    -L "module-sine-source source_name=tone frequency=440" \
    2>"$dir/pulse.log" &
  PRIVATE_PIDS+=($!)
  export PULSE_SERVER="unix:$socket"
  local i
  for ((i = 0; i < 100; i++)); do
    if pactl info >/dev/null 2>&1; then
      pactl set-default-sink spk && pactl set-default-source tone
      return 0
    fi
    sleep 0.1
  done
  echo "PulseAudio did not start (see $dir/pulse.log)" >&2
  return 1
}

start_private_pipewire() {
  local dir=$1 i
  shift
  local pw="$dir/pipewire" runtime="$XDG_RUNTIME_DIR"
  mkdir -p "$pw/home" "$pw/config/wireplumber/main.lua.d" "$pw/config/wireplumber/bluetooth.lua.d" \
    "$pw/data" "$pw/state" "$pw/cache"
  # WirePlumber looks at no device of the machine (sound cards, cameras, Bluetooth) and remembers nothing
  # of streams: the sinks and sources made here are the only ones.
  printf 'alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\nstream_defaults.enabled = false\n' \
    >"$pw/config/wireplumber/main.lua.d/51-private.lua"
  printf 'bluez_monitor.enabled = false\n' >"$pw/config/wireplumber/bluetooth.lua.d/51-private.lua"
  # WirePlumber ends without a session bus, and then nothing is ever linked.
  dbus-daemon --config-file="$(dirname "${BASH_SOURCE[0]}")/private-bus.conf" --nofork --nopidfile \
    --address="unix:path=$pw/bus" 2>"$pw/bus.log" </dev/null &
  PRIVATE_PIDS+=($!)
  for ((i = 0; i < 100; i++)); do [ -S "$pw/bus" ] && break; sleep 0.1; done
  local env=(env -i "PATH=$PATH" LANG=C.UTF-8 "HOME=$pw/home" "XDG_CONFIG_HOME=$pw/config" "XDG_DATA_HOME=$pw/data"
    "XDG_STATE_HOME=$pw/state" "XDG_CACHE_HOME=$pw/cache" "XDG_RUNTIME_DIR=$runtime"
    "DBUS_SESSION_BUS_ADDRESS=unix:path=$pw/bus" "DBUS_SYSTEM_BUS_ADDRESS=unix:path=$pw/no-system-bus")
  "${env[@]}" pipewire 2>"$pw/pipewire.log" </dev/null &
  PRIVATE_PIDS+=($!)
  for ((i = 0; i < 100; i++)); do [ -S "$runtime/pipewire-0" ] && break; sleep 0.1; done
  "${env[@]}" wireplumber 2>"$pw/wireplumber.log" </dev/null &
  PRIVATE_PIDS+=($!)
  "${env[@]}" pipewire-pulse 2>"$pw/pipewire-pulse.log" </dev/null &
  PRIVATE_PIDS+=($!)
  export PULSE_SERVER="unix:$runtime/pulse/native"
  for ((i = 0; i < 100; i++)); do
    pactl info 2>/dev/null | grep -q "on PipeWire" && break
    sleep 0.1
  done
  if ! pactl info 2>/dev/null | grep -q "on PipeWire"; then
    echo "PipeWire did not start (see $pw)" >&2
    return 1
  fi
  pactl load-module module-null-sink sink_name=spk rate=48000 channels=2 \
    sink_properties=device.description=Speakers >/dev/null &&
    pactl load-module module-pipe-source source_name=tone file="$dir/tone.fifo" format=s16le rate=48000 \
      channels=1 >/dev/null || return 1
  "$@" "$dir/tone.fifo" >/dev/null 2>"$pw/feed.log" </dev/null &
  PRIVATE_PIDS+=($!)
  # WirePlumber makes the store of defaults a moment after it started, and applies a default a moment after
  # it was set.
  for ((i = 0; i < 100; i++)); do
    pactl set-default-sink spk 2>/dev/null && pactl set-default-source tone 2>/dev/null &&
      [ "$(pactl get-default-sink)" = spk ] && [ "$(pactl get-default-source)" = tone ] && return 0
    sleep 0.1
  done
  echo "PipeWire did not take the default sink and source (see $pw)" >&2
  return 1
}

start_private_sound() {
  case "${TARNIX_TEST_SOUND_SERVER:-pulseaudio}" in
    pulseaudio) start_private_pulse "$1" ;;
    pipewire) start_private_pipewire "$@" ;;
    *)
      echo "TARNIX_TEST_SOUND_SERVER is $TARNIX_TEST_SOUND_SERVER: it takes pulseaudio or pipewire" >&2
      return 1
      ;;
  esac
}

start_private_bus() {
  local dir=$1 i
  # A configuration of our own: the bus activates nothing installed on the machine.
  dbus-daemon --config-file="$(dirname "${BASH_SOURCE[0]}")/private-bus.conf" --print-address=1 --nofork --nopidfile >"$dir/bus.address" 2>"$dir/bus.log" </dev/null &
  PRIVATE_PIDS+=($!)
  for ((i = 0; i < 100; i++)); do
    [ -s "$dir/bus.address" ] && break
    sleep 0.1
  done
  if [ ! -s "$dir/bus.address" ]; then
    echo "the session bus did not start (see $dir/bus.log)" >&2
    return 1
  fi
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$dir/bus.address")
  export DBUS_SESSION_BUS_ADDRESS
}

start_private_keyring() {
  local dir=$1 i
  start_private_bus "$dir" || return 1
  # --unlock reads the new login keyring's password from standard input, up to its end.
  gnome-keyring-daemon --foreground --unlock --components=secrets >"$dir/keyring.log" 2>&1 < <(printf 'private-test-keyring') &
  PRIVATE_PIDS+=($!)
  for ((i = 0; i < 100; i++)); do
    if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; then
      return 0
    fi
    sleep 0.1
  done
  echo "the keyring did not come up (see $dir/keyring.log)" >&2
  return 1
}

start_private_x() {
  local dir=$1 i
  # -displayfd: the server picks a free display and writes its number on descriptor 3. -noreset: a server
  # whose last client left resets itself, and a program started in that moment finds no display.
  Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1280x800x24 3>"$dir/x.display" 2>"$dir/x.log" </dev/null &
  PRIVATE_PIDS+=($!)
  for ((i = 0; i < 100; i++)); do
    [ -s "$dir/x.display" ] && break
    sleep 0.1
  done
  if [ ! -s "$dir/x.display" ]; then
    echo "the X server did not start (see $dir/x.log)" >&2
    return 1
  fi
  DISPLAY=":$(head -n 1 "$dir/x.display")"
  export DISPLAY
}

start_private_wm() {
  local dir=$1 i
  openbox --sm-disable >"$dir/openbox.log" 2>&1 </dev/null &
  PRIVATE_PIDS+=($!)
  for ((i = 0; i < 100; i++)); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && return 0
    sleep 0.1
  done
  echo "openbox did not start (see $dir/openbox.log)" >&2
  return 1
}

start_dev_server() {
  local dir=$1 bin=$2
  shift 2
  DEV_LOG="$dir/dev-server.log"
  # Port 0: the system picks a free loopback port; the server names it in its first line.
  "$bin" --port 0 "$@" >"$DEV_LOG" 2>&1 </dev/null &
  PRIVATE_PIDS+=($!)
  if ! wait_for_line "$DEV_LOG" "listening on " 10; then
    echo "the development server did not start:" >&2
    cat "$DEV_LOG" >&2
    return 1
  fi
  DEV_URL=$(sed -n 's/.*listening on \(ws:[^ ]*\).*/\1/p' "$DEV_LOG" | head -n 1)
  [ -n "$DEV_URL" ]
}
