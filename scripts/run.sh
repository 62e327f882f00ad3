#!/usr/bin/env bash
# Builds dartline and runs its main job: a whole sale on the embedded
# simulated line. Arguments, when given, go to the dartline command instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --parallel --target dartline_cli
if [ $# -eq 0 ]; then set -- sale; fi
exec build/src/tools/dartline "$@"
