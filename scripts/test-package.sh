#!/usr/bin/env bash
# Proves the package as a user meets it, on the Release tree that
# scripts/test.sh built in build/ (run that first):
#   1. installs into a prefix; a consumer project finds dartline there with
#      find_package and runs a sale from C and from C++; a C program built
#      with pkg-config runs one too;
#   2. dartline added with add_subdirectory gives the dartline:: names and no
#      tests (configured only);
#   3. cpack makes dartline_<version>_amd64.deb; it is unpacked into a
#      temporary root (nothing is installed on the machine), the command runs
#      a sale from there, and the two consumers build against that root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
build=build
[ -f "$build/CMakeCache.txt" ] || { echo "run scripts/test.sh first" >&2; exit 1; }
stage=$build/package-test
rm -rf "$stage"
mkdir -p "$stage"
jobs=${DARTLINE_JOBS:-$(nproc)}

# consumers PREFIX NAME: the find_package project and the pkg-config program
# against an installed tree at PREFIX, each run once.
consumers() {
  local prefix=$1 name=$2 libdir
  cmake -S tests/package/consumer -B "$stage/$name-cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$stage/$name-cmake" --parallel "$jobs" >/dev/null
  "$stage/$name-cmake/sale_c"
  "$stage/$name-cmake/sale_cpp"

  libdir=$(dirname "$(find "$prefix" -name dartline.pc -path '*/pkgconfig/*' | head -n1)")
  # shellcheck disable=SC2046  # the flags are words
  cc -std=c99 -Wall -Werror tests/package/sale.c -o "$stage/$name-pkgconfig" \
    $(PKG_CONFIG_PATH="$libdir" pkg-config --cflags --libs dartline)
  LD_LIBRARY_PATH="$(dirname "$libdir")" "$stage/$name-pkgconfig"
}

echo "== install prefix"
cmake --install "$build" --prefix "$PWD/$stage/prefix" >/dev/null
consumers "$PWD/$stage/prefix" prefix

echo "== add_subdirectory"
cmake -S tests/package/subdirectory -B "$stage/subdirectory" -G Ninja \
  -DDARTLINE_SOURCE="$PWD" >/dev/null
echo "configured: dartline:: names present, no tests"

echo "== Debian package"
(cd "$build" && cpack -G DEB >/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$build/package/dartline_${version}_amd64.deb
[ -f "$deb" ] || { echo "no $deb" >&2; ls "$build/package" >&2; exit 1; }
dpkg-deb --field "$deb" Package Version Architecture Depends
depends=$(dpkg-deb --field "$deb" Depends)
for needed in libc6 libstdc++6 libgcc-s1; do
  grep -q "$needed" <<<"$depends" || { echo "$deb does not depend on $needed" >&2; exit 1; }
done
root=$stage/deb-root
dpkg-deb -x "$deb" "$root"
"$root/usr/bin/dartline" sale >"$stage/deb-sale.txt"
tail -n 3 "$stage/deb-sale.txt"
[ -f "$root/usr/share/doc/dartline/README.md" ]
if [ -f packaging/systemd/dartline.service ]; then
  cmp packaging/systemd/dartline.service "$root/usr/lib/systemd/system/dartline.service"
fi
consumers "$PWD/$root/usr" deb
echo "package checks passed"
