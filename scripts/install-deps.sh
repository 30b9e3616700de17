#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and `make run` need.
# Safe to run again: it only calls apt-get when something is missing.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config clang-16 libclang-rt-16-dev clang-format-16 clang-tidy-16
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver xvfb xauth
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev openssl ca-certificates libsqlite3-dev sqlite3 libpq-dev libsodium-dev
  libudev-dev libbrotli-dev brotli
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  mosquitto mosquitto-clients libmosquitto-dev libmodbus-dev socat
  postgresql libcurl4-openssl-dev
  chromium nodejs npm xdg-utils curl xdotool
  lintian librsvg2-bin appstream
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# node and npm may come from outside Debian's packages on some machines.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]}")
fi

if ((${#missing[@]})); then
  echo "Installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
