#!/usr/bin/env bash
# Installs every Debian package the project needs. Quick when all of them are present.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  # libraries of the core and the connection
  libboost1.81-dev libboost-json1.81-dev libssl-dev openssl libfmt-dev libcli11-dev
  libjpeg62-turbo-dev libpng-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # call capture: PulseAudio client, X windows; the private sound server, X server and window manager of the tests
  libpulse-dev libxcb1-dev libxcb-res0-dev libxcb-ewmh-dev libxcb-icccm4-dev libxcb-composite0-dev
  pulseaudio pulseaudio-utils xvfb openbox x11-utils xdotool
  # PipeWire's sound service, the other sound server the capture tests run against
  pipewire pipewire-pulse wireplumber
  # the local pages' browser test: headless Chromium driven from Node (npm comes with the machine's Node)
  chromium nodejs
  # tokens: the Secret Service client; a private D-Bus session and keyring for its tests
  libsecret-1-dev dbus dbus-x11 gnome-keyring libsecret-tools
  # a name lookup that never answers, for the tests: a network namespace of their own (unshare, ip)
  util-linux iproute2
  # a notification daemon that a desktop would have: the private buses of the tests must never start it
  dunst
  # the desktop shell: GTK main loop and dialogs, the tray icon, notify-send (the notifications' fallback)
  libgtk-3-dev libayatana-appindicator3-dev libnotify-bin
  # the window's web views (with the headers of their web-process extensions); the tests' small web sites
  libwebkit2gtk-4.1-dev libsoup-3.0-dev
  # whole-process measurements: peak memory and CPU, start-up time
  time hyperfine
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
