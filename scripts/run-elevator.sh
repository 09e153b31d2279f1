#!/usr/bin/env bash
# Builds and runs the Linux program in this terminal, with everything it
# needs: installs what is missing, builds a release, starts a private
# MariaDB server and a mail catcher on 127.0.0.1 (data inside the checkout,
# under run/services), prepares the working folder run/work and runs
# `elevator` there. Both servers stop when the program ends, on Ctrl-C too.
# A later start reuses what the first made; a start while another runs in
# this checkout is refused (they would share run/work and the servers).
#
#   run-elevator.sh --cluster   the same against a three-node Galera cluster
#                               on 127.0.0.1 (scripts/cluster.sh; data under
#                               run/cluster, working folder run/work-cluster)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

# The terminal as the shell had it. The program turns its line mode off
# while the elevator runs and puts it back as it ends, but a program killed
# (SIGKILL) or crashed gets no chance to: the terminal is put back here
# however the program ended, and however this script ends.
terminal_mode=""
if [[ -t 0 ]]; then terminal_mode="$(stty -g 2>/dev/null || true)"; fi
give_terminal_back() {
  if [[ -n "$terminal_mode" ]]; then stty "$terminal_mode" 2>/dev/null || true; fi
}

# One run per checkout: a lock on run/lock, held (on descriptor 9) until this
# script ends. Nothing started from here keeps the descriptor, so a server
# left behind could never hold the lock.
mkdir -p "$root/run"
exec 9>>"$root/run/lock"
if ! flock -n 9; then
  holder="$(cat "$root/run/lock" 2>/dev/null || true)"
  echo "run-elevator.sh: the elevator already runs from this checkout${holder:+ (script pid $holder)}:" >&2
  echo "end that run first (q, or Ctrl-C in its terminal); two runs would share run/work and the servers." >&2
  exit 1
fi
echo "$$" >"$root/run/lock"

scripts/install-deps.sh run 9>&-

cmake --preset linux-release >/dev/null
cmake --build --preset linux-release -j"$(nproc)"

servers="$root/scripts/services.sh"
services="$root/run/services"
work="$root/run/work"
if [[ "${1:-}" == "--cluster" ]]; then
  servers="$root/scripts/cluster.sh"
  services="$root/run/cluster"
  work="$root/run/work-cluster"
fi

# Both servers stop however this script ends: the stop finds a database
# server by its data folder, so one that Ctrl-C caught still starting (no
# socket or pid file yet) is stopped too.
stop_services() { "$servers" stop "$services" 9>&- || true; }
trap 'give_terminal_back; stop_services' EXIT
trap 'exit 130' INT TERM
"$servers" start "$services" 9>&-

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
# A person watches this run: kernel time on the wall clock (the plant steps
# every two seconds, the door stays open ten), and the program sleeps while
# no task is due. A file that already chooses a clock keeps its choice.
if ! grep -qE '^[[:space:]]*kernel_clock[[:space:]]*=' elevator.conf; then
  {
    echo "# Kernel time: wall = wall-clock time (times kernel_speed, default 1; 0.5 is"
    echo "# slow motion, 4 hurries); passes = the clock that counts scheduler passes,"
    echo "# as fast as this machine runs and the same run on every start."
    echo "kernel_clock = wall"
  } >>elevator.conf
fi
# The page that watches and drives the elevator from a browser on this
# machine (127.0.0.1 only); EV_WEB_PORT chooses its port. A file that
# already sets web_port keeps its choice.
if ! grep -qE '^[[:space:]]*web_port[[:space:]]*=' elevator.conf; then
  echo "web_port = ${EV_WEB_PORT:-8080}" >>elevator.conf
fi
web_port="$(sed -nE 's/^[[:space:]]*web_port[[:space:]]*=[[:space:]]*([0-9]+).*/\1/p' elevator.conf | head -n1)"
web_bind="$(sed -nE 's/^[[:space:]]*web_bind[[:space:]]*=[[:space:]]*([0-9.]+).*/\1/p' elevator.conf | head -n1)"
# The signal files persist between runs, as they would beside a real
# elevator; only a first run gets the basket at the 1st floor, door closed.
[[ -f Safety.txt ]] || printf 'r' >Safety.txt
[[ -f Limit.txt ]] || printf 'yynnyynn' >Limit.txt
if [[ ! -f EV_Mail.txt ]]; then
  # The program sends the file's bytes as they stand, so the lines end in
  # CR LF as mail wants them; the headers are the file's own.
  printf '%s\r\n' \
    "From: pi" \
    "To: pi@[127.0.0.1]" \
    "Subject: Elevator EV001: emergency stop" \
    "" \
    "The operator ordered an emergency stop while the elevator was running" \
    "normally. The basket and the door stand where they were." >EV_Mail.txt
fi

echo
echo "Working folder: $work"
echo "Mails from the program arrive in: $services/mail/new/"
db_socket="$services/db.sock"
if [[ "$servers" == */cluster.sh ]]; then
  db_socket="$services/nodes/1/node.sock"
  echo "Database: mariadb --socket=$services/nodes/N/node.sock -uroot ev001 (N: node 1, 2 or 3)"
else
  echo "Database: mariadb --socket=$db_socket -uroot ev001"
fi
echo "The elevator's page: http://${web_bind:-127.0.0.1}:$web_port/"
sleep 1

# The newest row's id, to tell afterwards whether the run stored any.
newest_row() {
  mariadb --no-defaults --socket="$db_socket" -uroot -N -B ev001 \
    -e 'select coalesce(max(id), 0) from s_log' 2>/dev/null || echo unknown
}

# The trace file the settings name (trace = FILE, relative to the working
# folder), if any: one the run writes goes into the drawing as task lanes.
trace_setting() {
  sed -nE 's/^[[:space:]]*trace[[:space:]]*=(.*)$/\1/p' elevator.conf | tail -n 1 |
    sed -E 's/[[:space:]]#.*$//; s/^[[:space:]]+//; s/[[:space:]]+$//'
}

status=0
newest_before="$(newest_row)"
started="$(date '+%Y-%m-%d %H:%M:%S')"
started_epoch="$(date +%s)"
"$root/build/linux-release/elevator" 9>&- || status=$?
give_terminal_back
echo
echo "elevator ended with status $status"
if [[ "$newest_before" != unknown && "$(newest_row)" == "$newest_before" ]]; then
  # Nothing to draw: say why instead.
  if ((status != 0)); then
    echo "It stopped before the elevator ran (its message is above): no rows were stored, so there is"
    echo "no run to draw."
  else
    echo "It ended before the elevator ran: no rows were stored, so there is no run to draw."
  fi
  exit "$status"
fi
# The rows stay in the database (stopped with this script): tell how to draw
# the run just made.
trace="$(trace_setting)"
if [[ -n "$trace" ]]; then
  [[ "$trace" == /* ]] || trace="$work/$trace"
  # Only a trace this run wrote is this run's.
  if [[ ! -f "$trace" ]] || (($(stat -c %Y "$trace" 2>/dev/null || echo 0) < started_epoch)); then trace=""; fi
fi
start_db=db-start stop_db=db-stop ports="${EV_DB_PORT:+EV_DB_PORT=$EV_DB_PORT }"
if [[ "$servers" == */cluster.sh ]]; then
  # The cluster's start takes the nodes' ports and the mail catcher's.
  start_db=start stop_db=stop
  ports="${EV_CLUSTER_PORT:+EV_CLUSTER_PORT=$EV_CLUSTER_PORT }${EV_MAIL_PORT:+EV_MAIL_PORT=$EV_MAIL_PORT }"
fi
if [[ -n "$trace" ]]; then
  # The trace's span is the run: no range needed; the lanes take their room
  # from the picture's height.
  echo "To draw this run as a picture with its task lanes from the trace (the database is started for it and"
  echo "stopped again):"
  printf '  %s%q %s %q && %q --conf %q --trace %q --size 1600x1000 -o %q; %q %s %q\n' \
    "$ports" "$servers" "$start_db" "$services" "$root/scripts/timeline.py" \
    "$work/elevator.conf" "$trace" "$root/run/timeline.png" \
    "$servers" "$stop_db" "$services"
else
  echo "To draw this run as a picture (the database is started for it and stopped again):"
  printf '  %s%q %s %q && %q --conf %q --from %q --to %q -o %q; %q %s %q\n' \
    "$ports" "$servers" "$start_db" "$services" "$root/scripts/timeline.py" \
    "$work/elevator.conf" "$started" "$(date '+%Y-%m-%d %H:%M:%S')" "$root/run/timeline.png" \
    "$servers" "$stop_db" "$services"
fi
exit "$status"
