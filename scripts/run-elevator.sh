#!/usr/bin/env bash
# Builds and runs the Linux program in this terminal, with everything it
# needs: installs what is missing, builds a release, starts a private
# MariaDB server and a mail catcher on 127.0.0.1 (data inside the checkout,
# under run/services), prepares the working folder run/work and runs
# `elevator` there. Both servers stop when the program ends, on Ctrl-C too.
# A second start reuses what the first made.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

scripts/install-deps.sh run

cmake --preset linux-release >/dev/null
cmake --build --preset linux-release -j"$(nproc)"

services="$root/run/services"
work="$root/run/work"

stop_services() { "$root/scripts/services.sh" stop "$services" || true; }
trap stop_services EXIT
trap 'exit 130' INT TERM
"$root/scripts/services.sh" start "$services"

mkdir -p "$work"
cd "$work"
# The settings hold the database password: owner-only, as the program
# demands. A copy made by an earlier start is kept (with whatever the user
# added to it, a pulse trace say); only its password follows the server's.
password_line="$(grep -E '^[[:space:]]*db_password[[:space:]]*=' "$services/elevator.conf")"
if [[ ! -f elevator.conf ]]; then
  install -m 600 "$services/elevator.conf" elevator.conf
elif ! grep -qxF "$password_line" elevator.conf; then
  grep -vE '^[[:space:]]*db_password[[:space:]]*=' elevator.conf >elevator.conf.new || true
  printf '%s\n' "$password_line" >>elevator.conf.new
  chmod 600 elevator.conf.new
  mv -f elevator.conf.new elevator.conf
fi
# The signal files persist between runs, as they would beside a real
# elevator; only a first run gets the basket at the 1st floor, door closed.
[[ -f Safety.txt ]] || printf 'r' >Safety.txt
[[ -f Limit.txt ]] || printf 'yynnyynn' >Limit.txt
if [[ ! -f EV_Mail.txt ]]; then
  # The program sends the file's bytes as they stand, so the lines end in
  # CR LF as mail wants them; the headers are the file's own.
  printf '%s\r\n' \
    "From: pi" \
    "To: pi@127.0.0.1" \
    "Subject: Elevator EV001: emergency stop" \
    "" \
    "The operator ordered an emergency stop while the elevator was running" \
    "normally. The basket and the door stand where they were." >EV_Mail.txt
fi

echo
echo "Working folder: $work"
echo "Mails from the program arrive in: $services/mail/new/"
echo "Database: mariadb --socket=$services/db.sock -uroot ev001"
sleep 1

status=0
"$root/build/linux-release/elevator" || status=$?
echo
echo "elevator ended with status $status"
exit "$status"
