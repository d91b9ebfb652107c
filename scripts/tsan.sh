#!/usr/bin/env bash
# Runs the tests of the program's own threads under ThreadSanitizer, in a build tree of their own (build-tsan):
# the shared plumbing, the run time and the app loop, the connection (its rules, and the real stack on
# loopback against the development server) and the capture thread (its rules with fakes, and against a
# private PulseAudio and X server). Only the targets of those tests are built.
#
# Asio's fenced blocks use atomic_thread_fence, which g++ warns about under ThreadSanitizer (-Wtsan); that
# warning is silenced, the reports are not. A report is suppressed only when it is shown to lie inside a
# library that is not instrumented, in scripts/tsan.supp with the reason beside it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh
jobs=${JOBS:-$(nproc)}

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNIX_BENCH=OFF -DTARNIX_WERROR=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan" -DCMAKE_C_FLAGS="-fsanitize=thread" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
programs=(tests/base/base_tests tests/app_loop/app_loop_tests tests/net/net_unit_tests tests/net/net_tests
          tests/capture_rules/capture_rules_tests tests/capture_linux/capture_linux_tests)
targets=(tarnix-dev-server)
for program in "${programs[@]}"; do targets+=("$(basename "$program")"); done
cmake --build build-tsan -j "$jobs" --target "${targets[@]}"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp"

# The test suites of those programs, for CTest (the other programs of the tree are not built here).
suites=$(for program in "${programs[@]}"; do
  if [ "$(basename "$program")" != capture_linux_tests ]; then
    "build-tsan/$program" --gtest_list_tests | sed -n 's/^\([A-Za-z0-9_/]*\)\.$/\1/p'
  fi
done | sort -u | paste -sd'|')
selected="^(net_tls_test_set|capture_linux\\.pulseaudio|($suites)\\..*)\$"
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -LE 'integration|system' -R "$selected"
ctest --test-dir build-tsan --output-on-failure -j 1 -L integration -R "$selected"

# The app loop's quit and the run time's cancellation, where a race shows only now and then: many times over.
DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent DISPLAY= \
  build-tsan/tests/app_loop/app_loop_tests --gtest_filter='AppLoop.*:Runtime.*' --gtest_repeat=100 --gtest_brief=1
