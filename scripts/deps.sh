#!/usr/bin/env bash
# Installs the Debian packages a build needs. Usage: scripts/deps.sh run|test
set -euo pipefail
kind=${1:-test}
pkgs=(build-essential cmake pkg-config qtbase5-dev libusb-1.0-0-dev libhidapi-dev
      libjsoncpp-dev libmbedtls-dev libpng-dev zlib1g-dev libx11-dev libboost-dev
      xvfb xauth)
if [[ $kind == test ]]; then
  pkgs+=(googletest libgtest-dev libgmock-dev libbenchmark-dev libmypaint-dev libpixman-1-dev chromium clang-format libgl1-mesa-dri nodejs npm iproute2)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  # Node.js may come from elsewhere than Debian; do not fight an existing one.
  if command -v node >/dev/null && command -v npm >/dev/null; then
    filtered=(); for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || filtered+=("$p"); done
    missing=("${filtered[@]}")
  fi
fi
if ((${#missing[@]})); then
  line="apt-get install -y --no-install-recommends ${missing[*]}"
  if [[ $(id -u) -eq 0 ]]; then
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "missing packages; run as root: sudo $line" >&2
    exit 1
  fi
fi
