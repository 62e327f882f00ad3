#!/usr/bin/env bash
# Builds dartline and runs its test suite, with warnings as errors.
#   scripts/test.sh              Release build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-asan/
#   scripts/test.sh --tsan       ThreadSanitizer build in build-tsan/ of the tests that drive
#                                lines from several threads at once: the driver's, the
#                                forecourt service's, the POS interface's and the uplink's
#                                (only those are built)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
dir=build
args=(-DDARTLINE_WERROR=ON)
targets=()
only=()
# The sanitizer builds keep their assertions; -O1 runs the long virtual-clock
# suites about twice as fast as -O0 under the sanitizers, and line tables
# (-g1) are all their reports' stacks need. At -O1 the sanitizers' checks make
# GCC see uninitialized reads in libstdc++'s <regex> that are not there; the
# Release build keeps that warning for our code (at -O0 GCC never gave it).
# The suites' own sources do little of that work: they are compiled at -O0,
# which takes about half the time.
sanitizer_flags=(-DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1 -Wno-maybe-uninitialized"
                 -DDARTLINE_TEST_PROGRAM_FLAGS=-O0)
if [ "${1:-}" = "--sanitize" ]; then
  dir=build-asan
  args+=(-DDARTLINE_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug "${sanitizer_flags[@]}")
elif [ "${1:-}" = "--tsan" ]; then
  dir=build-tsan
  # GCC warns that Asio's fences (in the serial transport the service links)
  # are invisible to the sanitizer; they guard nothing these tests share.
  args+=(-DDARTLINE_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-Wno-tsan
        "${sanitizer_flags[@]}")
  suites=(thread_tests station_tests pos_http_tests pos_forecourt_tests pos_load_tests pos_device_tests
          uplink_format_tests uplink_broker_tests uplink_chain_tests)
  targets+=(--target "${suites[@]}")
  only+=(-R "^($(IFS='|'; echo "${suites[*]}"))\$")
else
  # The benchmarks are built too, so that they keep building; bench.sh runs them.
  args+=(-DCMAKE_BUILD_TYPE=Release -DDARTLINE_BUILD_BENCH=ON)
fi
cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
cmake --build "$dir" --parallel "${DARTLINE_JOBS:-$(nproc)}" "${targets[@]}"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# A hung test fails instead of stalling the run.
ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)" --timeout 300 "${only[@]}"
