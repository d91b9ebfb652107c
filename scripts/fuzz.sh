#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) into build-fuzz and runs each one for a bounded
# time, about FUZZ_SECONDS (60) in all, on a scratch copy of its seed corpus so that the committed corpus
# does not grow. A finding stops with a non-zero exit; its input is kept in build-fuzz/findings/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

CC=clang CXX=clang++ cmake -S "$root" -B build-fuzz -G Ninja -DTARNIX_FUZZ=ON -DTARNIX_TESTS=OFF \
  -DTARNIX_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "${JOBS:-$(nproc)}" --target fuzz_all

shopt -s nullglob
targets=(build-fuzz/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets were built" >&2
  exit 1
fi
total=${FUZZ_SECONDS:-60}
each=$((total / ${#targets[@]}))
if [ "$each" -lt 5 ]; then each=5; fi

mkdir -p build-fuzz/findings
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
for target in "${targets[@]}"; do
  [ -x "$target" ] || continue
  name=${target##*/fuzz_}
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  if [ -d "fuzz/corpus/$name" ]; then cp -r "fuzz/corpus/$name/." "$scratch/"; fi
  args=(-max_total_time="$each" -timeout=10 -rss_limit_mb=2048 -max_len=65536
    -artifact_prefix="build-fuzz/findings/$name-" -print_final_stats=1)
  if [ -f "fuzz/$name.dict" ]; then args+=(-dict="fuzz/$name.dict"); fi
  echo "== fuzzing $name for ${each}s"
  if ! "$target" "${args[@]}" "$scratch" 2>"build-fuzz/$name.log"; then
    tail -n 60 "build-fuzz/$name.log" >&2
    echo "fuzzing $name found a fault; the input is in build-fuzz/findings/ (keep it in fuzz/corpus/$name/)" >&2
    exit 1
  fi
  grep -E "^stat::number_of_executed_units|^#[0-9]+.*DONE" "build-fuzz/$name.log" || true
  rm -rf "$scratch"
  trap - EXIT
done
