#!/usr/bin/env bash
# Builds a Release tree in build-bench/ and runs the benchmarks: the codec,
# the line service per Transact, whole operations on three stacks, and the
# line efficiency of a poll cycle over a pseudo-terminal (paced in-process
# pumps, then `dartline sim` behind socat), `dartline serve` on 8 pty lines
# of paced pumps, and the service with 1 to 32 simulated lines of 32 pumps in
# one process (in real time, then as fast as it goes). About three minutes.
#   scripts/bench.sh [seconds per line-efficiency run, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh strace  # strace: bench/syscalls.sh
seconds=${1:-5}
dir=build-bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDARTLINE_BUILD_BENCH=ON \
  -DDARTLINE_BUILD_TOOLS=ON -DDARTLINE_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" --parallel "${DARTLINE_JOBS:-$(nproc)}"
echo "== machine: $(nproc) CPUs, $(lscpu | sed -n 's/^Model name: *//p')"
for bench in dartline_bench dartline_line_bench dartline_operation_bench; do
  echo "== $bench"
  "$dir/bench/$bench" --benchmark_counters_tabular=true
done
echo "== dartline_line_efficiency"
timeout 120 "$dir/bench/dartline_line_efficiency" --pumps 16 --seconds "$seconds" \
  --dartline "$dir/src/tools/dartline"
echo "== dartline_serve_bench"
timeout 120 "$dir/bench/dartline_serve_bench" --dartline "$dir/src/tools/dartline" --lines 8 \
  --pumps 4 --seconds "$seconds"
echo "== dartline_forecourt_scale"
timeout 200 "$dir/bench/dartline_forecourt_scale" --seconds "$seconds"
timeout 200 "$dir/bench/dartline_forecourt_scale" --virtual --seconds "$seconds"
echo "== dartline_busy_day_bench (an hour of the day; without --short the whole day)"
timeout 600 "$dir/bench/dartline_busy_day_bench" --short || echo "(the day does not reconcile: see above)"
if command -v strace >/dev/null; then
  echo "== system calls per exchange (bench/syscalls.sh)"
  bench/syscalls.sh "$dir" "$seconds"
fi
