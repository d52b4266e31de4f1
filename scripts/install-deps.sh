#!/usr/bin/env bash
# Installs every system package tonelink needs to build and test on Debian 12.
# Idempotent: packages already present are left alone. Run as root (or via sudo).
# Extra package names given as arguments are installed too (scripts/fuzz.sh adds clang).
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ccache
  juce-modules-source-data libasound2-dev zlib1g-dev
  liblzo2-dev libsoxr-dev libfftw3-dev libeigen3-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcli11-dev  # the command-line tool's argument parser
  clang-14 lld-14 llvm-14 ninja-build  # the macOS checks: a dry Apple configure, a Mach-O export list,
  libc++-14-dev                        # and a compile against libc++ for macOS 10.14
  python3 python3-matplotlib  # plots of `tonelink convert --report`
  chromium python3-websocket  # the report pages, checked in a headless browser
  "$@"
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
