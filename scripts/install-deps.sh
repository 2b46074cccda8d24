#!/usr/bin/env bash
# Installs every Debian package Zendry needs to build, test and benchmark.
# Safe to run again: packages already present are skipped, and the package
# lists are refreshed only when something is missing. Runs as root, or through
# sudo when it is available.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ccache
  # fuzz targets (scripts/fuzz.sh): clang with the libFuzzer runtime
  clang libclang-rt-14-dev
  # tests and micro-benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries of the core
  libcurl4-openssl-dev libssl-dev zlib1g-dev nlohmann-json3-dev libre2-dev
  libctemplate-dev libfmt-dev libcpp-httplib-dev
  # tray program
  qt6-base-dev libgl-dev fonts-wqy-microhei
  # real peers and desktop used by the tests
  python3 python3-pyftpdlib vsftpd xvfb xauth trayer x11-utils
  # everyday tools the programs and scripts call
  coreutils procps curl time
  # packaging: .deb building, its dependencies, the launcher icon, lintian
  dpkg-dev file icoutils lintian
  # comparison benchmarks
  hyperfine rsync rclone
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: run as root (missing: ${missing[*]})" >&2; exit 1; }
  sudo=sudo
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
