#!/usr/bin/env bash
# The forecourt page in headless Chromium against `dartline serve` on its
# embedded simulated forecourt, and head office's page against `dartline
# collect --listen` fed by a station through mosquitto. Screenshots go to
# BUILD/browser/.
#   tests/browser/run.sh [build dir, default build]   (after scripts/test.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
"$root/scripts/deps.sh" chromium
if ! command -v npm >/dev/null; then "$root/scripts/deps.sh" nodejs npm; fi
cd "$here"
npm ci --no-audit --no-fund --loglevel=error
mkdir -p "$build/browser"
DARTLINE_CLI="$build/src/tools/dartline" DARTLINE_ARTIFACTS="$build/browser" \
  CHROMIUM="${CHROMIUM:-/usr/bin/chromium}" timeout 300 node forecourt_page.test.mjs
DARTLINE_CLI="$build/src/tools/dartline" DARTLINE_ARTIFACTS="$build/browser" \
  CHROMIUM="${CHROMIUM:-/usr/bin/chromium}" timeout 300 node office_page.test.mjs
