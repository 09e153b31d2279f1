#!/usr/bin/env bash
# Runs every test: installs what is missing, cross-builds the Windows
# program, builds the Linux program and the tests with the sanitizers, and
# runs the unit tests, the database and mail tests (on a private MariaDB
# server and a mail catcher that the tests start and stop themselves) and
# the end-to-end runs in a terminal, the Windows program under Wine included.
# Arguments are passed on to ctest.
#
#   run-tests.sh --group NAME [CTEST ARGUMENTS]
#
# While developing: one folder of tests/ only (kernel, ev_core, ev_plant,
# log, timeline, e2e), with no cross-build; builds just what that folder's
# tests run and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${1:-}" == --group ]]; then
  group="${2:-}"
  if [[ -z "$group" || ! -f "tests/$group/CMakeLists.txt" ]]; then
    echo "run-tests.sh: --group takes the name of a folder of tests/:" \
      "$(cd tests && ls -d -- */ | tr -d / | tr '\n' ' ')" >&2
    exit 2
  fi
  shift 2
  scripts/install-deps.sh test
  cmake --preset linux-test >/dev/null
  cmake --build --preset linux-test -j"$(nproc)" --target "tests-$group"
  # A folder's tests carry its name as a label; the end-to-end runs carry a
  # topic (kernel, elevator, ...) too, which only --group e2e takes.
  exclude=()
  [[ "$group" == e2e ]] || exclude=(-LE '^e2e$')
  exec ctest --preset linux-test -L "^$group\$" "${exclude[@]}" "$@"
fi

scripts/install-deps.sh test

cmake --preset windows-cross
cmake --build --preset windows-cross -j"$(nproc)"

cmake --preset linux-test -DEV_WINDOWS_PROGRAM="$PWD/build/windows-cross/main.exe"
cmake --build --preset linux-test -j"$(nproc)"

ctest --preset linux-test "$@"
