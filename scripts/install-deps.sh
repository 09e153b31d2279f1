#!/usr/bin/env bash
# Installs what is missing, from Debian's packages only.
#   install-deps.sh run           what building and running the Linux program (and drawing its runs) needs
#   install-deps.sh test          that, plus what every test needs: the test tools, the MinGW-w64 cross
#                                 compiler and Wine, for the board the arm64 cross compiler and QEMU's arm64
#                                 machines, and the browser in which the page tests run (the npm packages
#                                 they drive it with come from the npm registry, through the machine's own
#                                 Node.js and npm)
#   install-deps.sh test GROUP    what the tests of one folder of tests/ need, and no more
#                                 (scripts/run-tests.sh --group GROUP)
#   install-deps.sh bench         that of run, plus Google Benchmark
set -euo pipefail

profile="${1:-run}"
group="${2:-}"

# What every build needs. libcivetweb-dev: the page that watches and drives
# the elevator (web_port).
build=(g++ make cmake pkg-config ccache libmariadb-dev libgpiod-dev libcivetweb-dev python3)
# The private servers (scripts/services.sh) and a terminal to run it in.
servers=(mariadb-server mariadb-client python3-aiosmtpd tmux)
# A Galera cluster on this machine (scripts/cluster.sh): the provider, and
# what its rsync state transfer needs (rsync, and ss to see its ports).
cluster=(galera-4 rsync iproute2)
# The timeline picture of a run (scripts/timeline.py) and the class view
# (scripts/class-view.py).
drawing=(python3-matplotlib python3-mysqldb python3-aiohttp)
gtest=(googletest libgtest-dev libgmock-dev)
windows=(g++-mingw-w64-x86-64-posix wine wine64)
board=(g++-aarch64-linux-gnu qemu-system-arm cpio)

# What each folder of tests/ needs beyond the build and GoogleTest.
group_packages() {
  case "$1" in
    kernel | ev_core | ev_plant | config | gpio | lab) ;;
    log) echo "${servers[@]}" "${cluster[@]}" ;;
    observe) echo chromium "${drawing[@]}" ;;
    web | classview) echo "${servers[@]}" "${drawing[@]}" chromium ;;
    timeline) echo "${servers[@]}" "${cluster[@]}" "${drawing[@]}" ;;
    e2e | exercises) echo "${servers[@]}" "${drawing[@]}" ;;
    board) echo "${servers[@]}" "${board[@]}" ;;
    docs) echo "${drawing[@]}" ;;
    *) echo "install-deps.sh: no such group of tests: $1" >&2; return 2 ;;
  esac
}

packages=("${build[@]}")
case "$profile" in
  run) packages+=("${servers[@]}" "${drawing[@]}" "${cluster[@]}") ;;
  test)
    if [[ -n "$group" ]]; then
      extra="$(group_packages "$group")" || exit 2
      # shellcheck disable=SC2206
      packages+=("${gtest[@]}" $extra)
    else
      packages+=("${servers[@]}" "${drawing[@]}" "${cluster[@]}" "${gtest[@]}" "${windows[@]}" chromium "${board[@]}")
    fi
    ;;
  bench) packages+=("${servers[@]}" libbenchmark-dev) ;;
  *) echo "usage: $0 run|test [GROUP]|bench" >&2; exit 2 ;;
esac

missing=()
for package in "${packages[@]}"; do
  status="$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)"
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
as_root=()
[[ "$(id -u)" -eq 0 ]] || as_root=(sudo)
"${as_root[@]}" apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
