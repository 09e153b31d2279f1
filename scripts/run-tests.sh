#!/usr/bin/env bash
# Runs every test: installs what is missing, cross-builds the Windows
# program, builds the Linux program and the tests with the sanitizers, and
# runs the unit tests, the database and mail tests (on a private MariaDB
# server and a mail catcher that the tests start and stop themselves) and
# the end-to-end runs in a terminal, the Windows program under Wine included,
# and the arm64 program's package on an emulated board (QEMU). The tests run
# side by side (EV_TEST_JOBS at a time, twice the cores by default), each
# run against the program with servers and ports of its own. Arguments are
# passed on to ctest. Each phase (installs, builds, tests) says what it took.
#
#   run-tests.sh [--quick] --group NAME [CTEST ARGUMENTS]
#
# While developing: one folder of tests/ only (kernel, ev_core, ev_plant,
# config, log, observe, gpio, web, timeline, classview, e2e, exercises, board,
# docs), with no cross-build; installs what that folder's tests need, builds
# just what they run and runs them.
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

# Tests side by side: most of them wait on a terminal, a server or the wall
# clock, so twice as many as the machine has cores (EV_TEST_JOBS overrides).
jobs="${EV_TEST_JOBS:-$(($(nproc) * 2))}"

# Each phase says what it cost, so that a slow run shows where its time went.
phase_started=$SECONDS
phase() {
  local now=$SECONDS
  [[ -z "${phase_name:-}" ]] || echo "run-tests.sh: ${phase_name}: $((now - phase_started)) s" >&2
  phase_name="$1"
  phase_started=$now
}

if [[ "${1:-}" == --group ]]; then
  group="${2:-}"
  if [[ -z "$group" || "$group" == support || ! -f "tests/$group/CMakeLists.txt" ]]; then
    echo "run-tests.sh: --group takes the name of a folder of tests/:" \
      "$(cd tests && ls -d -- */ | tr -d / | grep -vx support | tr '\n' ' ')" >&2
    exit 2
  fi
  shift 2
  phase "installs for $group"
  scripts/install-deps.sh test "$group"
  phase build
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$(nproc)" --target "tests-$group"
  # A folder's tests carry its name as a label (tests/CMakeLists.txt); the
  # end-to-end runs of tests/e2e carry a topic (kernel, elevator, ...) too,
  # which only --group e2e takes.
  exclude=()
  [[ "$group" == e2e ]] || exclude=(-LE '^e2e$')
  phase tests
  # A group that selects no test is an error, not a green run.
  status=0
  ctest --preset "$preset" -j"$jobs" --no-tests=error -L "^$group\$" "${exclude[@]}" "$@" || status=$?
  phase ""
  exit "$status"
fi

phase installs
scripts/install-deps.sh test

phase "Windows cross-build"
cmake --preset windows-cross
cmake --build --preset windows-cross -j"$(nproc)"

# Debian's arm64 packages (downloads kept in ~/.cache/elevator/ between runs),
# the cross-build and its package.
phase "arm64 build and package"
scripts/build-arm64.sh
board_package="$(ls "$PWD"/build/linux-arm64/elevator_*_arm64.deb | head -n 1)"

phase "Linux build with the sanitizers"
cmake --preset linux-test -DEV_WINDOWS_PROGRAM="$PWD/build/windows-cross/main.exe" \
  -DEV_BOARD_PACKAGE="$board_package"
cmake --build --preset linux-test -j"$(nproc)"

phase tests
status=0
ctest --preset linux-test -j"$jobs" "$@" || status=$?
phase ""
exit "$status"
