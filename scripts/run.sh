#!/usr/bin/env bash
# Builds dartline and runs its main job. Arguments go to the dartline command.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build --parallel --target dartline_cli
exec build/src/tools/dartline "$@"
