#!/usr/bin/env bash
# Runs the benchmarks: the codec, the line service per Transact, whole
# operations on three stacks, and the line efficiency of a poll cycle over a
# pseudo-terminal (paced in-process pumps beside a bare master, then `dartline
# sim` behind socat), sales beside their wire time (the `dartline sale` stack
# and the station), nozzle lifts and fillings' ends reaching the POS on pty
# lines of paced pumps, `dartline serve` on pty lines of paced pumps, the service with 1 to 32
# simulated lines of 32 pumps in one process (in real time, then as fast as it
# goes), the emergency stop of 8 lines of 4 filling pumps, a busy station's
# day reconciled to the litre, and the system calls of the serial transport.
#   scripts/bench.sh [SECONDS]  a Release tree in build-bench/, SECONDS per
#                               line-efficiency run (default 5); about six minutes
#   scripts/bench.sh --short    every benchmark once and briefly, in the tree that
#                               scripts/test.sh builds (build/), the uplink's through
#                               a broker too, and head office's at a small
#                               chain's scale; CI runs it. About a minute.
# Either fails when a benchmark reports an error or counts a heap allocation
# (bench/check_runs.py), or a benchmark program fails; no time is judged.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh strace  # strace: bench/syscalls.sh
short=0
if [ "${1:-}" = "--short" ]; then
  short=1
  dir=build
  seconds=1
  # The same configuration as scripts/test.sh: after it, nothing is rebuilt.
  cmake -S . -B "$dir" -G Ninja -DDARTLINE_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
    -DDARTLINE_BUILD_BENCH=ON >/dev/null
  google_args=(--benchmark_min_time=0.01)
else
  dir=build-bench
  seconds=${1:-5}
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDARTLINE_BUILD_BENCH=ON \
    -DDARTLINE_BUILD_TOOLS=ON -DDARTLINE_BUILD_TESTS=OFF >/dev/null
  google_args=(--benchmark_counters_tabular=true)
fi
cmake --build "$dir" --parallel "${DARTLINE_JOBS:-$(nproc)}"
results=$(mktemp -d)
trap 'rm -rf "$results"' EXIT
echo "== machine: $(nproc) CPUs, $(lscpu | sed -n 's/^Model name: *//p')"

for bench in dartline_bench dartline_line_bench dartline_operation_bench; do
  echo "== $bench"
  "$dir/bench/$bench" "${google_args[@]}" --benchmark_out="$results/$bench.json" \
    --benchmark_out_format=json
done
bench/check_runs.py "$results"/*.json

dartline=$dir/src/tools/dartline
if ((short)); then
  echo "== dartline_line_efficiency"
  timeout 60 "$dir/bench/dartline_line_efficiency" --pumps 4 --seconds 1 --dartline "$dartline"
  # Pinned: every thread on the first CPU this run may use.
  cpu=$(taskset -pc $$ | sed 's/.*: *//; s/[-,].*//')
  timeout 60 "$dir/bench/dartline_line_efficiency" --pumps 2 --seconds 0.5 --no-split \
    --pin-pumps "$cpu" --pin-master "$cpu"
  echo "== dartline_sale_bench"
  timeout 60 "$dir/bench/dartline_sale_bench" --sales 1 --volume 1.00
  echo "== dartline_event_latency"
  timeout 60 "$dir/bench/dartline_event_latency" --lines 2 --pumps 2 --warmup 0 --seconds 3
  echo "== dartline_serve_bench"
  timeout 60 "$dir/bench/dartline_serve_bench" --dartline "$dartline" --lines 2 --pumps 2 \
    --warmup 1 --seconds 1
  echo "== dartline_forecourt_scale"
  timeout 60 "$dir/bench/dartline_forecourt_scale" --short
  timeout 60 "$dir/bench/dartline_forecourt_scale" --virtual --short
  echo "== dartline_line_hold"
  timeout 60 "$dir/bench/dartline_line_hold" --rounds 1 --seconds 1
  echo "== dartline_emergency_stop"
  timeout 60 "$dir/bench/dartline_emergency_stop" --short
  echo "== dartline_uplink_bench"
  timeout 120 "$dir/bench/dartline_uplink_bench" drain 500
  timeout 120 "$dir/bench/dartline_uplink_bench" chain 2
  echo "== dartline_collect_scale"
  timeout 180 "$dir/bench/dartline_collect_scale" --short
  echo "== dartline_busy_day_bench"
  timeout 120 "$dir/bench/dartline_busy_day_bench" --short
else
  echo "== dartline_line_efficiency"
  timeout 120 "$dir/bench/dartline_line_efficiency" --pumps 16 --seconds "$seconds" \
    --dartline "$dartline"
  echo "== dartline_sale_bench"
  timeout 120 "$dir/bench/dartline_sale_bench" --sales 3
  timeout 120 "$dir/bench/dartline_sale_bench" --sales 3 --no-sale --station-pumps 4
  echo "== dartline_event_latency"
  timeout 120 "$dir/bench/dartline_event_latency" --lines 8 --pumps 4 --seconds "$((seconds * 3))"
  timeout 300 "$dir/bench/dartline_event_latency" --lines 1 --pumps 32 --seconds "$((seconds * 8))"
  echo "== dartline_serve_bench"
  timeout 120 "$dir/bench/dartline_serve_bench" --dartline "$dartline" --lines 8 \
    --pumps 4 --seconds "$seconds"
  echo "== dartline_forecourt_scale"
  timeout 200 "$dir/bench/dartline_forecourt_scale" --seconds "$seconds"
  timeout 200 "$dir/bench/dartline_forecourt_scale" --virtual --seconds "$seconds"
  echo "== dartline_line_hold"
  timeout 200 "$dir/bench/dartline_line_hold" --seconds "$((seconds * 4))"
  echo "== dartline_emergency_stop"
  timeout 200 "$dir/bench/dartline_emergency_stop"
  echo "== dartline_busy_day_bench (the whole day)"
  timeout 3600 "$dir/bench/dartline_busy_day_bench"
fi
echo "== system calls per exchange (bench/syscalls.sh)"
bench/syscalls.sh "$dir" "$seconds"
