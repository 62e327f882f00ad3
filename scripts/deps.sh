#!/usr/bin/env bash
# Installs the Debian packages that building and testing dartline need, when
# they are missing. Extra package names may be given as arguments.
# Only what is missing is installed, without recommends, and apt's and dpkg's
# chatter goes to a log file (DARTLINE_APT_LOG) instead of the terminal: one
# line says what was installed, and the log's end is shown if apt fails.
set -euo pipefail
packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev
          libasio-dev libcli11-dev libfmt-dev socat libsqlite3-dev libtomlplusplus-dev
          nlohmann-json3-dev mosquitto mosquitto-clients libmosquitto-dev openssl pkg-config
          python3 dpkg-dev file libboost-dev libpq-dev postgresql lld "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  log=${DARTLINE_APT_LOG:-${TMPDIR:-/tmp}/dartline-apt.log}
  echo "Installing: ${missing[*]} (apt's output: $log)"
  if ! { $sudo apt-get update -q &&
         DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends \
           -o Dpkg::Use-Pty=0 "${missing[@]}"; } >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "apt-get failed; see $log" >&2
    exit 1
  fi
  # apt's own summary: "N upgraded, M newly installed, ...".
  grep -E '^[0-9]+ upgraded' "$log" || true
fi
