#!/usr/bin/env bash
# System calls of the host's thread per exchange over a pseudo-terminal,
# counted with strace: the line-efficiency poll cycle (4 pumps) against
# `dartline sim` answering whole, then against `dartline sim --paced`.
#   bench/syscalls.sh [build dir, default build-bench] [seconds, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-bench}
seconds=${2:-5}
command -v strace >/dev/null || { echo "needs strace"; exit 1; }
trace=$(mktemp -d)
trap 'rm -rf "$trace"' EXIT
for mode in "" --sim-paced; do
  rm -f "$trace"/t.*
  # The bench's own CPU clock reads (CLOCK_THREAD_CPUTIME_ID) are left out.
  strace -ff -e 'trace=!clock_gettime' -o "$trace/t" "$dir/bench/dartline_line_efficiency" \
    --pumps 4 --seconds "$seconds" --no-in-process --dartline "$dir/src/tools/dartline" $mode \
    >"$trace/out" 2>&1 || echo "(the run reported failed polls or anomalies)"
  frames=$(sed -n 's/^  exchanges *\([0-9]*\) frames out.*/\1/p' "$trace/out")
  main=$(ls "$trace" | sed -n 's/^t\.//p' | sort -n | head -1)
  calls=$(wc -l <"$trace/t.$main")
  echo "== dartline sim ${mode:+--paced }: $frames exchanges, $calls system calls on the host's thread" \
    "(setup included): $(awk -v c="$calls" -v f="$frames" 'BEGIN { printf "%.2f", c / f }') an exchange"
  sed 's/(.*//' "$trace/t.$main" | sort | uniq -c | sort -rn | head -6
done
