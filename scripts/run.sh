#!/usr/bin/env bash
# The program's main job on this machine, from nothing: installs what is missing, builds, starts the local
# development server on a free loopback port, pairs this computer with it headlessly (the development server
# approves by itself), then listens to the system's microphone for 10 seconds and shows what the server
# received. The sound comes from a private PulseAudio whose microphone plays a 440 Hz tone. Everything runs
# in a private HOME under a temporary folder: your own settings, tokens and keyring are not touched.
#
#   scripts/run.sh [SECONDS]      (10 by default)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-10}

scripts/install-deps.sh
echo "== build (the program and the development server)"
# The same build tree and options as scripts/test.sh, so that neither rebuilds what the other built.
cmake -S . -B build -G Ninja -DTARNIX_WERROR=ON >/dev/null
cmake --build build -j "${JOBS:-$(nproc)}" --target tarnix-desktop tarnix-dev-server

# shellcheck source=private-services.sh
source scripts/private-services.sh
work=$(mktemp -d /tmp/tarnix-run-XXXXXX)
trap 'stop_private_services; rm -rf "$work"' EXIT
start_private_home "$work"

echo "== the development server"
start_dev_server "$work" build/tools/dev-server/tarnix-dev-server
echo "listening on $DEV_URL"

echo "== a private sound server (microphone: a 440 Hz tone)"
start_private_pulse "$work"

echo "== pairing this computer (headless)"
build/src/app/tarnix-desktop --headless --pair --server "$DEV_URL"

echo "== listening for $seconds s (headless)"
build/src/app/tarnix-desktop --headless --server "$DEV_URL" --listen system --for "$seconds"

echo "== what the development server received"
sleep 0.5
cat "$DEV_LOG"
