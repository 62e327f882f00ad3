#!/usr/bin/env bash
# The POS interface's OpenAPI document (src/pos/openapi.json): linted, then
# every answer and event message of the API tests checked against it. The
# tests record what they receive when DARTLINE_API_RECORD names a folder.
#   tests/openapi/run.sh [build dir, default build]   (after scripts/test.sh)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
if ! command -v npm >/dev/null; then "$root/scripts/deps.sh" nodejs npm; fi
cd "$here"
npm ci --no-audit --no-fund --loglevel=error
npx --no-install redocly lint --config redocly.yaml "$root/src/pos/openapi.json"
record="$build/openapi-record"
rm -rf "$record"
mkdir -p "$record"
for suite in pos_http_tests pos_forecourt_tests pos_device_tests; do
  DARTLINE_API_RECORD="$record" timeout 300 "$build/tests/pos/$suite" --gtest_brief=1
done
node check.mjs "$root/src/pos/openapi.json" "$record"
