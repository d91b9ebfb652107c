#!/usr/bin/env bash
# Runs every test on a fresh Debian 12 machine: installs what is missing, builds, tests,
# then tests again under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh

jobs=$(nproc)

echo "== build (warnings are errors)"
scripts/build.sh build -DTARNIX_WERROR=ON

echo "== sanitizer build (ASan + UBSan)"
scripts/build.sh build-asan -DTARNIX_WERROR=ON -DTARNIX_SANITIZE=ON -DTARNIX_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug

if [ -d fuzz ]; then
  echo "== fuzzing"
  scripts/fuzz.sh
fi

echo "== tests under ASan + UBSan"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs"
