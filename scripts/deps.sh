#!/usr/bin/env bash
# Installs the Debian packages that building and testing dartline need, when
# they are missing. Extra package names may be given as arguments.
set -euo pipefail
packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev
          libasio-dev libcli11-dev libfmt-dev socat libsqlite3-dev libtomlplusplus-dev
          nlohmann-json3-dev mosquitto mosquitto-clients libmosquitto-dev openssl pkg-config "$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
