#!/usr/bin/env bash
# Installs what is missing, from Debian's packages only.
#   install-deps.sh run    what building and running the Linux program (and drawing its runs) needs
#   install-deps.sh test   that, plus the test tools, the MinGW-w64 cross compiler and Wine, for the
#                          board the arm64 cross compiler and QEMU's arm64 machines, and the browser
#                          in which the trace tests open speedscope (the npm packages they need come
#                          from the npm registry, through the machine's own Node.js and npm)
#   install-deps.sh bench  that, plus Google Benchmark
set -euo pipefail

profile="${1:-run}"

# libcivetweb-dev: the page that watches and drives the elevator (web_port).
packages=(g++ make cmake pkg-config libmariadb-dev libgpiod-dev libcivetweb-dev mariadb-server mariadb-client python3
          python3-aiosmtpd tmux)
# A Galera cluster on this machine (scripts/cluster.sh): the provider, and
# what its rsync state transfer needs (rsync, and ss to see its ports).
cluster=(galera-4 rsync iproute2)
case "$profile" in
  # The timeline picture of a run (scripts/timeline.py) and the class view
  # (scripts/class-view.py).
  run) packages+=(python3-matplotlib python3-mysqldb python3-aiohttp "${cluster[@]}") ;;
  test) packages+=(googletest libgtest-dev libgmock-dev g++-mingw-w64-x86-64-posix wine wine64
                   python3-matplotlib python3-mysqldb python3-aiohttp chromium "${cluster[@]}"
                   g++-aarch64-linux-gnu qemu-system-arm cpio) ;;
  bench) packages+=(libbenchmark-dev) ;;
  *) echo "usage: $0 run|test|bench" >&2; exit 2 ;;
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
