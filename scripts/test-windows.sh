#!/usr/bin/env bash
# Cross-builds dartline.dll, the dartline command and the test suite for 32-bit
# Windows into build-win32/, then runs the suite under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# wine32 lives in the i386 architecture; deps.sh then runs apt-get update.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
scripts/deps.sh googletest g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix \
                binutils-mingw-w64-i686 wine wine32

dir=build-win32
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-i686.cmake \
  -DDARTLINE_WERROR=ON >/dev/null
cmake --build "$dir" --parallel

# Quiet Wine; no prompts to install Mono or Gecko when it creates its prefix.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Start Wine once and keep its server up for the run, so that the tests do not
# each pay Wine's start-up. Both are detached from ctest's pipes: Wine's
# services outlive the program that starts them and would hold ctest's output
# open. The server leaves 10 s after its last program.
wineserver -p10 </dev/null >/dev/null 2>&1 || true  # exits 2 when one is running
wine cmd /c exit </dev/null >/dev/null 2>&1
# A default time limit, so that a test hung in Wine fails instead of stalling CI.
ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)" --timeout 300
