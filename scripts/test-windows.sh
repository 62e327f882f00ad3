#!/usr/bin/env bash
# Cross-builds dartline.dll, the dartline command and the test suite for
# 32-bit and 64-bit Windows (build-win32/, build-win64/), then runs each suite
# under Wine, each in a Wine prefix of its own inside its build folder (a
# prefix is either 32-bit or 64-bit).
#   scripts/test-windows.sh [32|64]   one of the two; both by default
set -euo pipefail
cd "$(dirname "$0")/.."

bits=("${@:-32 64}")
read -r -a bits <<<"${bits[*]}"

# wine32 is an i386 package. Its i386 libraries must be of the same version
# as their amd64 twins, so on a machine whose amd64 packages are older than
# the mirror apt upgrades those twins (and what depends on them) as well:
# that is apt keeping the two architectures in step, not a system upgrade.
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
packages=(googletest wine)
for b in "${bits[@]}"; do
  case $b in
    32) packages+=(g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686 wine32)
        if ! dpkg --print-foreign-architectures | grep -qx i386; then
          $sudo dpkg --add-architecture i386  # deps.sh then runs apt-get update
        fi ;;
    64) packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
                   wine64) ;;
    *) echo "usage: $0 [32|64]" >&2; exit 2 ;;
  esac
done
scripts/deps.sh "${packages[@]}"

# Quiet Wine; no prompts to install Mono or Gecko when it creates its prefix.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
for b in "${bits[@]}"; do
  dir=build-win$b
  toolchain=cmake/toolchains/mingw-i686.cmake
  [ "$b" = 64 ] && toolchain=cmake/toolchains/mingw-x86_64.cmake
  echo "== Windows $b-bit: $dir"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DDARTLINE_WERROR=ON >/dev/null
  cmake --build "$dir" --parallel "${DARTLINE_JOBS:-$(nproc)}"

  export WINEPREFIX=$PWD/$dir/wine-prefix
  # Start Wine once and keep its server up for the run, so that the tests do
  # not each pay Wine's start-up. Both are detached from ctest's pipes: Wine's
  # services outlive the program that starts them and would hold ctest's
  # output open. The server leaves 10 s after its last program.
  wineserver -p10 </dev/null >/dev/null 2>&1 || true  # exits 2 when one is running
  wine cmd /c exit </dev/null >/dev/null 2>&1
  # A default time limit, so that a test hung in Wine fails instead of stalling CI.
  # Wine now and then crashes a program as it exits, after all its tests have
  # passed (seen once, on a loaded machine): a failed test runs once more, and
  # fails the run if it fails again.
  ctest --test-dir "$dir" --output-on-failure --parallel "$(nproc)" --timeout 300 \
    --repeat until-pass:2
done
