#!/usr/bin/env bash
# Builds the Linux program for a 64-bit ARM board and its Debian package:
# fetches Debian's arm64 packages that the build and the emulated board need
# (scripts/fetch-arm64.sh, into build/arm64-packages/, its downloads kept in
# ~/.cache/elevator/ between runs and checkouts),
# cross-compiles with g++-aarch64-linux-gnu (preset linux-arm64) and packs
# build/linux-arm64/elevator_VERSION_arm64.deb.
set -euo pipefail
cd "$(dirname "$0")/.."

# The libraries the program links (headers and .so), and for the emulated
# board Debian's arm64 kernel and busybox.
# apt's state and its downloads are kept in the user's cache: a fresh
# checkout (CI's) on the same machine downloads nothing again.
EV_ARM64_APT_STATE="${EV_ARM64_APT_STATE:-${XDG_CACHE_HOME:-$HOME/.cache}/elevator/arm64-apt}" \
  scripts/fetch-arm64.sh build/arm64-packages \
  libmariadb-dev libmariadb3 libssl3 zlib1g libgpiod-dev libgpiod2 libcivetweb-dev libcivetweb1 \
  busybox-static linux-image-arm64:first-dependency

cmake --preset linux-arm64
cmake --build --preset linux-arm64 -j"$(nproc)"
(cd build/linux-arm64 && cpack -G DEB >/dev/null)
ls build/linux-arm64/elevator_*_arm64.deb
