#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs each for a bounded time, as many at
# once as there are cores (each a core of its own for its whole time).
#   scripts/fuzz.sh [seconds per target, default 20]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh clang-14 libclang-rt-14-dev
seconds=${1:-20}
# Line tables (-g1) are all a crash report's stack needs.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -DDARTLINE_WERROR=ON -DDARTLINE_BUILD_FUZZ=ON -DDARTLINE_BUILD_TESTS=OFF -DDARTLINE_BUILD_TOOLS=OFF \
  -DDARTLINE_SANITIZE=address,undefined >/dev/null
cmake --build build-fuzz --parallel --target dartline_fuzz

# run NAME: one target for its time over a copy of its corpus; its summary
# and, on failure, its log's end go to build-fuzz/NAME.out.
run() {
  local name=$1 work log out rc=0
  work=$(mktemp -d)
  log=build-fuzz/$name.log
  out=build-fuzz/$name.out
  cp -r "fuzz/corpus/$name/." "$work/" 2>/dev/null || true
  echo "== $name (${seconds}s)" >"$out"
  "build-fuzz/fuzz/$name" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="build-fuzz/$name-" "$work" >"$log" 2>&1 || rc=$?
  grep -E '^stat::number_of_executed_units|^stat::new_units_added|ERROR|SUMMARY' "$log" >>"$out" || true
  if [ "$rc" -ne 0 ]; then
    echo "$name FAILED (exit $rc); see $log" >>"$out"
    tail -n 40 "$log" >>"$out"
  fi
  rm -rf "$work"
  return "$rc"
}

names=()
for target in build-fuzz/fuzz/fuzz_*; do
  names+=("$(basename "$target")")
done
status=0
running=0
for name in "${names[@]}"; do
  if ((running >= $(nproc))); then
    wait -n || status=1
    running=$((running - 1))
  fi
  run "$name" &
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n || status=1
  running=$((running - 1))
done
for name in "${names[@]}"; do
  cat "build-fuzz/$name.out"
done
exit $status
