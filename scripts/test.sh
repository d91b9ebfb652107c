#!/usr/bin/env bash
# Runs every test on a fresh Debian 12 machine: installs what is missing, builds, tests, then tests again
# under AddressSanitizer + UndefinedBehaviorSanitizer, and the tests of the program's threads under
# ThreadSanitizer.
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

# Pure tests run side by side; tests that start services (sound server, X server, browser, the program
# itself) run one at a time, so their timing does not depend on how busy the machine is.
run_tests() {
  ctest --test-dir "$1" --output-on-failure -j "$jobs" -LE 'integration|system'
  ctest --test-dir "$1" --output-on-failure -j 1 -L 'integration|system'
}

echo "== tests under ASan + UBSan"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan

echo "== tests"
run_tests build

echo "== tests of the program's threads under ThreadSanitizer (run time, app loop, connection, capture thread)"
scripts/tsan.sh
