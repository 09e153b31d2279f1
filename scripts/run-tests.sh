#!/usr/bin/env bash
# Runs every test: installs what is missing, cross-builds the Windows
# program, builds the Linux program and the tests with the sanitizers, and
# runs the unit tests, the database and mail tests (on a private MariaDB
# server and a mail catcher that the tests start and stop themselves) and
# the end-to-end runs in a terminal, the Windows program under Wine included.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test
# The browser driver of the page's tests, at the version the lock file pins.
npm ci --prefix tests --no-audit --no-fund

cmake --preset windows-cross
cmake --build --preset windows-cross -j"$(nproc)"

cmake --preset linux-test -DEV_WINDOWS_PROGRAM="$PWD/build/windows-cross/main.exe"
cmake --build --preset linux-test -j"$(nproc)"

ctest --preset linux-test "$@"
