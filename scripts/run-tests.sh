#!/usr/bin/env bash
# Runs every test: installs what is missing, cross-builds the Windows
# program, builds the Linux program and the tests with the sanitizers, and
# runs the unit tests, the database and mail tests (on a private MariaDB
# server and a mail catcher that the tests start and stop themselves) and
# the end-to-end runs in a terminal, the Windows program under Wine included,
# and the arm64 program's package on an emulated board (QEMU).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test

cmake --preset windows-cross
cmake --build --preset windows-cross -j"$(nproc)"

# Debian's arm64 packages (kept in build/arm64-packages/ between runs), the
# cross-build and its package.
scripts/build-arm64.sh
board_package="$(ls "$PWD"/build/linux-arm64/elevator_*_arm64.deb | head -n 1)"

cmake --preset linux-test -DEV_WINDOWS_PROGRAM="$PWD/build/windows-cross/main.exe" \
  -DEV_BOARD_PACKAGE="$board_package"
cmake --build --preset linux-test -j"$(nproc)"

ctest --preset linux-test "$@"
