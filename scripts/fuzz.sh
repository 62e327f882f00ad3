#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs each for a bounded time.
#   scripts/fuzz.sh [seconds per target, default 20]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh clang-14 libclang-rt-14-dev
seconds=${1:-20}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDARTLINE_WERROR=ON -DDARTLINE_BUILD_FUZZ=ON -DDARTLINE_BUILD_TESTS=OFF -DDARTLINE_BUILD_TOOLS=OFF \
  -DDARTLINE_SANITIZE=address,undefined >/dev/null
cmake --build build-fuzz --parallel
status=0
for target in build-fuzz/fuzz/fuzz_*; do
  name=$(basename "$target")
  work=$(mktemp -d)
  cp -r "fuzz/corpus/$name/." "$work/" 2>/dev/null || true
  echo "== $name (${seconds}s)"
  log="build-fuzz/$name.log"
  rc=0
  "$target" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="build-fuzz/$name-" \
    "$work" >"$log" 2>&1 || rc=$?
  grep -E '^stat::number_of_executed_units|^stat::new_units_added|ERROR|SUMMARY' "$log" || true
  if [ "$rc" -ne 0 ]; then
    echo "$name FAILED (exit $rc); see $log"
    tail -n 40 "$log"
    status=1
  fi
  rm -rf "$work"
done
exit $status
