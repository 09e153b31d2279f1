#!/usr/bin/env bash
# Runs every test: installs what is missing, cross-builds the Windows
# program, builds the Linux program and the tests with the sanitizers, and
# runs the unit tests, the database and mail tests (on a private MariaDB
# server and a mail catcher that the tests start and stop themselves) and
# the end-to-end runs in a terminal, the Windows program under Wine included,
# and the arm64 program's package on an emulated board (QEMU). Arguments are
# passed on to ctest.
#
#   run-tests.sh [--quick] --group NAME [CTEST ARGUMENTS]
#
# While developing: one folder of tests/ only (kernel, ev_core, ev_plant,
# config, log, observe, gpio, web, timeline, classview, e2e, exercises, board,
# docs), with no cross-build; builds just what that folder's tests run and
# runs them.
# --quick builds them without the sanitizers (build/linux-quick), several
# times faster to compile; the full run always uses the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=linux-test
if [[ "${1:-}" == --quick ]]; then
  preset=linux-quick
  shift
  if [[ "${1:-}" != --group ]]; then
    echo "run-tests.sh: --quick goes with --group NAME" >&2
    exit 2
  fi
fi

if [[ "${1:-}" == --group ]]; then
  group="${2:-}"
  if [[ -z "$group" || "$group" == support || ! -f "tests/$group/CMakeLists.txt" ]]; then
    echo "run-tests.sh: --group takes the name of a folder of tests/:" \
      "$(cd tests && ls -d -- */ | tr -d / | grep -vx support | tr '\n' ' ')" >&2
    exit 2
  fi
  shift 2
  scripts/install-deps.sh test
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$(nproc)" --target "tests-$group"
  # A folder's tests carry its name as a label (tests/CMakeLists.txt); the
  # end-to-end runs of tests/e2e carry a topic (kernel, elevator, ...) too,
  # which only --group e2e takes.
  exclude=()
  [[ "$group" == e2e ]] || exclude=(-LE '^e2e$')
  # A group that selects no test is an error, not a green run.
  exec ctest --preset "$preset" --no-tests=error -L "^$group\$" "${exclude[@]}" "$@"
fi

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
