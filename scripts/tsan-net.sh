#!/usr/bin/env bash
# Runs the connection's tests (the shared plumbing, the pure rules and the loopback integration tests) under
# ThreadSanitizer, in a build tree of their own (build-tsan). Asio's fenced blocks use atomic_thread_fence,
# which g++ warns about under ThreadSanitizer (-Wtsan); that warning is silenced, the reports are not.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNIX_BENCH=OFF -DTARNIX_WERROR=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan" -DCMAKE_C_FLAGS="-fsanitize=thread" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build build-tsan -j "${JOBS:-$(nproc)}" --target base_tests net_unit_tests net_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan -R '^(net_tls_test_set|Channel|NamedThread|Log|Error|WsUrl|ConnectionOffline|Probe|LiveSession|LiveSessionStalled|ConnectionTask|Certificates|Tls|ServerInbox|DevServer)' \
  --output-on-failure -j "${JOBS:-$(nproc)}"
