#!/usr/bin/env bash
# Builds a Release tree in build-bench/ and runs the benchmarks: the codec,
# the line service per Transact, whole operations on three stacks, and the
# line efficiency of a poll cycle over a pseudo-terminal (paced in-process
# pumps, then `dartline sim` behind socat).
#   scripts/bench.sh [seconds per line-efficiency run, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
seconds=${1:-5}
dir=build-bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDARTLINE_BUILD_BENCH=ON \
  -DDARTLINE_BUILD_TOOLS=ON -DDARTLINE_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" --parallel
echo "== machine: $(nproc) CPUs, $(lscpu | sed -n 's/^Model name: *//p')"
for bench in dartline_bench dartline_line_bench dartline_operation_bench; do
  echo "== $bench"
  "$dir/bench/$bench" --benchmark_counters_tabular=true
done
echo "== dartline_line_efficiency"
timeout 120 "$dir/bench/dartline_line_efficiency" --pumps 16 --seconds "$seconds" \
  --dartline "$dir/src/tools/dartline"
