#!/usr/bin/env bash
# The program's main job. Until the program itself is built, this builds the core library
# and runs its checks, so a newcomer sees the rules at work.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh
scripts/build.sh build
ctest --test-dir build -L unit --output-on-failure -j "$(nproc)"
