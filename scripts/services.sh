#!/usr/bin/env bash
# Private servers for the logger and the alert mail: a MariaDB server on
# 127.0.0.1 and a mail catcher (aiosmtpd) that keeps each mail it receives.
# Everything lives in one folder of the caller's; nothing of the system's
# (no systemd, no /var/lib/mysql, no port 3306 or 25) is used or changed.
#
#   services.sh start DIR    start both (the first start creates the data
#                            folder, the database, its user and table)
#   services.sh stop DIR     stop both
#   services.sh status DIR   tell whether each runs (status 0 when both do)
#   services.sh db-start|db-stop|mail-start|mail-stop DIR   one of them
#
# Ports: EV_DB_PORT and EV_MAIL_PORT; unset, the ports that DIR/elevator.conf
# names from an earlier start, else 23061 and 2525. The defaults lie below
# Linux's ephemeral range (32768-60999), from which a client's own end of a
# connection is taken: a client that connects to a port of that range while
# nothing listens there may be given that very port as its own end and end up
# connected to itself, holding the port so that the server cannot start
# again. A port chosen inside the range is warned about.
#
# DIR then holds:
#   elevator.conf  settings for the program, owner-only (it holds the
#                  database password, made at the first start)
#   db/            the server's data; db.sock, db.pid, db.log; tmp/ its
#                  temporary files
#   mail/          the mail catcher's Maildir (mail/new/ has one file a
#                  mail); mail.pid, mail.log
#
# The servers are known by their command lines, not by the pid files: the
# database server by its data folder DIR/db, the mail catcher by its mailbox
# DIR/mail. So a start interrupted before the server wrote its pid file is
# still stopped, and a stale pid file never makes us take or stop somebody
# else's server.
#
# The file may also be sourced: the functions ev_services_* do the same.

EV_SERVICES_SOURCE_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# A port: the variable's when set, else the one that DIR/elevator.conf
# names (an earlier start's: a server started again keeps its port, and
# starting one server leaves the other's port as it is), else the default.
ev_services__port() {
  local given="$1" dir="$2" key="$3" default="$4" named=""
  if [[ -z "$given" && -f "$dir/elevator.conf" ]]; then
    named="$(sed -n "s/^[[:space:]]*$key[[:space:]]*=[[:space:]]*\([0-9]*\)[[:space:]]*\(#.*\)\{0,1\}\$/\1/p" \
      "$dir/elevator.conf" | head -n 1)"
  fi
  echo "${given:-${named:-$default}}"
}
ev_services__db_port() { ev_services__port "${EV_DB_PORT:-}" "$1" db_port 23061; }
ev_services__mail_port() { ev_services__port "${EV_MAIL_PORT:-}" "$1" mail_port 2525; }

ev_services__mariadbd() {
  command -v mariadbd 2>/dev/null || echo /usr/sbin/mariadbd
}

# Both server programs refuse to run as root unless told to.
ev_services__user_option() {
  if [[ "$(id -u)" -eq 0 ]]; then echo "--user=root"; fi
}

# A warning on standard error when PORT (set with VARIABLE) lies in the
# machine's ephemeral range (see Ports above); then status 1.
ev_services__warn_ephemeral() {
  local port="$1" variable="$2" low high
  read -r low high </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || return 0
  ((port >= low && port <= high)) || return 0
  echo "services.sh: warning: port $port ($variable) lies in this machine's ephemeral range ($low-$high):" \
    "a client may connect to itself there while the server is down and keep it from starting; a port below" \
    "$low is safer" >&2
  return 1
}

# 0 when something accepts TCP connections on 127.0.0.1:PORT.
ev_services__port_answers() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# 0 when PID is alive and every ARG is, exactly, one word of its command
# line: a pid file left over from an old run must never make us signal
# somebody else's process (a word merely containing ours is not ours).
ev_services__pid_runs() {
  local pid="$1" words arg word found
  shift
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  mapfile -d '' words 2>/dev/null <"/proc/$pid/cmdline" || return 1
  for arg in "$@"; do
    found=1
    for word in "${words[@]}"; do
      [[ "$word" == "$arg" ]] && { found=0; break; }
    done
    ((found == 0)) || return 1
  done
  return 0
}

# The pids of every process whose command line holds each ARG as a word:
# how a server of ours is found when its pid file is missing or not yet
# written (an interrupted start).
ev_services__pids_with() {
  local entry pid
  for entry in /proc/[0-9]*; do
    pid="${entry#/proc/}"
    [[ "$pid" == "$$" || "$pid" == "$BASHPID" ]] && continue
    ev_services__pid_runs "$pid" "$@" && echo "$pid"
  done
  return 0
}

ev_services__prepare_dir() {
  local dir="$1"
  if [[ -z "$dir" ]]; then
    echo "services.sh: no folder given" >&2
    return 2
  fi
  # Owner-only: it holds the server socket (root logs in there without a
  # password) and the settings file with the password.
  mkdir -p "$dir" && chmod 700 "$dir"
}

ev_services__abs() { (cd "$1" && pwd); }

# 0 when the sockets below DIR (absolute), up to ROOM bytes longer than DIR,
# fit the 107 bytes of a Unix socket path; else MESSAGE on standard error.
ev_services__socket_fits() {
  local dir="$1" room="$2" message="$3"
  ((${#dir} + room > 107)) || return 0
  echo "$message" >&2
  return 1
}

# 0 when a server answers on the Unix socket SOCKET.
ev_services__ping() {
  mariadb-admin --no-defaults --socket="$1" -uroot --connect-timeout=2 ping >/dev/null 2>&1
}

ev_services_db_running() { ev_services__ping "$1/db.sock"; }

# The password of the user 'pi' (or, with KEY view_password, of the class
# view's reader): the one in DIR/elevator.conf when there is one, else a new
# random one.
ev_services__password() {
  local dir="$1" key="${2:-db_password}" password=""
  if [[ -f "$dir/elevator.conf" ]]; then
    password="$(sed -n "s/^[[:space:]]*$key[[:space:]]*=[[:space:]]*\\([0-9a-f]*\\)[[:space:]]*\$/\\1/p" \
      "$dir/elevator.conf" | head -n 1)"
  fi
  if [[ -z "$password" ]]; then
    password="$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')"
  fi
  echo "$password"
}

# Writes standard input to FILE, owner-only from the start (it may hold a
# password), through FILE.new and a rename: a reader never sees half of it.
ev_services__write_owner_only() {
  local file="$1"
  (
    umask 077
    cat >"$file.new"
    chmod 600 "$file.new"
    mv -f "$file.new" "$file"
  )
}

# Makes the data folder DATADIR of a new server run as USER (none: as
# whoever runs this). When that fails, WHO: a message and the end of LOG.
# Its temporary files go to tmp/ beside DATADIR, the server's own (see
# ev_services_db_start).
ev_services__install_db() {
  local who="$1" datadir="$2" user="$3" log="$4" tmp
  tmp="$(dirname "$datadir")/tmp"
  mkdir -p "$tmp"
  [[ -z "$user" ]] || chown "$user" "$tmp"
  if ! mariadb-install-db --no-defaults --datadir="$datadir" --tmpdir="$tmp" --auth-root-authentication-method=normal \
      --skip-test-db ${user:+"--user=$user"} >"$log" 2>&1; then
    echo "$who: mariadb-install-db failed:" >&2
    tail -n 20 "$log" >&2
    return 1
  fi
}

# Runs db/schema.sql through COMMAND... (a client logged in as root), the
# password of the user it makes being PASSWORD.
ev_services__load_schema() {
  local password="$1"
  shift
  ev_services__load_schema_with_view "$password" "" "$@"
}

# The same, making the class view's reader 'pi_view' with VIEW_PASSWORD too
# (none when it is empty).
ev_services__load_schema_with_view() {
  local password="$1" view_password="$2"
  shift 2
  { printf "SET @ev_password = '%s';\n" "$password"
    [[ -z "$view_password" ]] || printf "SET @ev_view_password = '%s';\n" "$view_password"
    cat "$EV_SERVICES_SOURCE_DIR/db/schema.sql"; } | "$@"
}

ev_services__write_settings() {
  local dir="$1" password="$2" view_password="$3"
  ev_services__write_owner_only "$dir/elevator.conf" <<EOF
# The private servers of $dir (written by scripts/services.sh).
db_host = 127.0.0.1
db_port = $(ev_services__db_port "$dir")
db_user = pi
db_password = $password
db_name = ev001
mail_server = 127.0.0.1
mail_port = $(ev_services__mail_port "$dir")
# The class view's reader (scripts/class-view.py), which may only read s_log:
view_user = pi_view
view_password = $view_password
# Straight to the elevator, without the kernel demonstration before it:
# demo = off
EOF
}

ev_services_db_start() {
  local dir
  ev_services__prepare_dir "$1" || return
  dir="$(ev_services__abs "$1")"
  local port user_option mariadbd
  port="$(ev_services__db_port "$dir")"
  user_option="$(ev_services__user_option)"
  mariadbd="$(ev_services__mariadbd)"

  ev_services__socket_fits "$dir" 8 "services.sh: the folder path is too long for the server's socket: $dir" || return 1
  ev_services__warn_ephemeral "$port" EV_DB_PORT || true

  if ! ev_services_db_running "$dir"; then
    if [[ ! -d "$dir/db/mysql" ]]; then
      rm -rf "$dir/db"
      ev_services__install_db services.sh "$dir/db" "${user_option#--user=}" "$dir/install.log" || return 1
    fi
    if ev_services__port_answers "$port"; then
      echo "services.sh: port $port on 127.0.0.1 is in use by another program (set EV_DB_PORT)" >&2
      return 1
    fi
    # A temporary folder of its own: a server that starts empties its
    # temporary folder of the files it takes for its own (#sql*), so two
    # servers on /tmp delete each other's temporary tables.
    mkdir -p "$dir/tmp"
    # Detached, with no inherited output: whoever started us (a test runner
    # reading our output) must not wait for the server to end.
    # shellcheck disable=SC2086
    setsid "$mariadbd" --no-defaults --datadir="$dir/db" --bind-address=127.0.0.1 --port="$port" \
      --socket="$dir/db.sock" --pid-file="$dir/db.pid" --log-error="$dir/db.log" --skip-name-resolve \
      --tmpdir="$dir/tmp" $user_option </dev/null >/dev/null 2>&1 &
    ev_services__wait_until "services.sh: the database server did not start" "$dir/db.log" 20 300 "$!" \
      ev_services_db_running "$dir" || return 1
  fi

  local password view_password
  password="$(ev_services__password "$dir")"
  view_password="$(ev_services__password "$dir" view_password)"
  if ! ev_services__load_schema_with_view "$password" "$view_password" \
      mariadb --no-defaults --socket="$dir/db.sock" -uroot; then
    echo "services.sh: db/schema.sql failed" >&2
    return 1
  fi
  ev_services__write_settings "$dir" "$password" "$view_password"
}

# The database server of DIR (absolute) is the mariadbd with its data
# folder: found that way, not by db.pid, which the server writes only when it
# is nearly up, so that a start interrupted before then leaves none behind.
ev_services__db_pids() { ev_services__pids_with "--datadir=$1/db"; }

ev_services_db_stop() {
  local dir="$1"
  [[ -n "$dir" && -d "$dir" ]] || return 0
  dir="$(ev_services__abs "$dir")"
  local servers
  mapfile -t servers < <(ev_services__db_pids "$dir")
  if ev_services_db_running "$dir"; then
    mariadb-admin --no-defaults --socket="$dir/db.sock" -uroot shutdown >/dev/null 2>&1
  fi
  ((${#servers[@]} == 0)) || kill "${servers[@]}" 2>/dev/null
  ev_services__wait_gone "the database server" "--datadir=$dir/db" "${servers[@]}" && return 0
  # A server still starting takes the stop request only once it is up,
  # which on a busy machine may be long after: end it (the next start
  # recovers its data as after a crash).
  echo "services.sh: killing the database server" >&2
  kill -KILL "${servers[@]}" 2>/dev/null
  ev_services__wait_gone "the database server" "--datadir=$dir/db" "${servers[@]}"
}

# Waits (up to TRIES tenths of a second) until COMMAND... succeeds. Gives up
# at once when the process PID that should bring it about has ended: then
# MESSAGE and the last LINES lines of LOG go to standard error (MESSAGE
# alone when LOG is empty: the caller tells the rest).
ev_services__wait_until() {
  local message="$1" log="$2" lines="$3" tries="$4" pid="$5" tried=0
  shift 5
  until "$@"; do
    if ! kill -0 "$pid" 2>/dev/null || ((tried >= tries)); then
      if [[ -z "$log" ]]; then
        echo "$message" >&2
        return 1
      fi
      echo "$message; the end of $log:" >&2
      tail -n "$lines" "$log" >&2
      return 1
    fi
    sleep 0.1
    tried=$((tried + 1))
  done
}

# Waits (up to 30 s, or TRIES tenths of a second) until none of the PIDS is
# still a process with WORD in its command line.
ev_services__wait_gone() {
  local what="$1" word="$2" pid tries=0 limit=300
  shift 2
  if [[ "${1:-}" == --tries=* ]]; then
    limit="${1#--tries=}"
    shift
  fi
  for pid in "$@"; do
    while ev_services__pid_runs "$pid" "$word"; do
      if ((tries >= limit)); then
        echo "services.sh: $what $pid does not stop" >&2
        return 1
      fi
      sleep 0.1
      tries=$((tries + 1))
    done
  done
  return 0
}

# The mail catcher of DIR (absolute): an aiosmtpd whose mailbox is DIR/mail.
# Another aiosmtpd whose pid a stale mail.pid happens to hold is not ours.
ev_services__mail_pids() { ev_services__pids_with aiosmtpd "$1/mail"; }

ev_services_mail_running() {
  local dir="$1"
  [[ -d "$dir" ]] || return 1
  [[ -n "$(ev_services__mail_pids "$(ev_services__abs "$dir")")" ]]
}

ev_services_mail_start() {
  local dir
  ev_services__prepare_dir "$1" || return
  dir="$(ev_services__abs "$1")"
  local port
  port="$(ev_services__mail_port "$dir")"
  ev_services_mail_running "$dir" && return 0
  ev_services__warn_ephemeral "$port" EV_MAIL_PORT || true

  if ev_services__port_answers "$port"; then
    echo "services.sh: port $port on 127.0.0.1 is in use by another program (set EV_MAIL_PORT)" >&2
    return 1
  fi
  # A Maildir: the catcher makes its three folders only when the mailbox
  # folder itself is missing, so make them all here.
  mkdir -p "$dir/mail/tmp" "$dir/mail/new" "$dir/mail/cur"
  # Debian's python3: the one that has aiosmtpd (another python3 may come
  # first on PATH).
  setsid /usr/bin/python3 -m aiosmtpd -n -l "127.0.0.1:$port" -c aiosmtpd.handlers.Mailbox "$dir/mail" \
    </dev/null >>"$dir/mail.log" 2>&1 &
  local catcher=$!
  echo "$catcher" >"$dir/mail.pid"
  ev_services__wait_until "services.sh: the mail catcher did not start" "$dir/mail.log" 20 100 "$catcher" \
    ev_services__port_answers "$port"
}

ev_services_mail_stop() {
  local dir="$1"
  [[ -n "$dir" && -d "$dir" ]] || return 0
  dir="$(ev_services__abs "$dir")"
  local catchers
  mapfile -t catchers < <(ev_services__mail_pids "$dir")
  ((${#catchers[@]} == 0)) || kill "${catchers[@]}" 2>/dev/null
  ev_services__wait_gone "the mail catcher" "$dir/mail" "${catchers[@]}" || return 1
  rm -f "$dir/mail.pid"
}

ev_services_start() {
  ev_services_db_start "$1" && ev_services_mail_start "$1"
}

ev_services_stop() {
  local status=0
  ev_services_mail_stop "$1" || status=1
  ev_services_db_stop "$1" || status=1
  return "$status"
}

ev_services_status() {
  local dir="$1" status=0
  if [[ -d "$dir" ]] && ev_services_db_running "$dir"; then
    echo "database: running on 127.0.0.1:$(ev_services__db_port "$dir"), socket $dir/db.sock"
  else
    echo "database: stopped"
    status=3
  fi
  if [[ -d "$dir" ]] && ev_services_mail_running "$dir"; then
    echo "mail: running on 127.0.0.1:$(ev_services__mail_port "$dir"), mailbox $dir/mail"
  else
    echo "mail: stopped"
    status=3
  fi
  return "$status"
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  case "${1:-}" in
    start) ev_services_start "${2:-}" ;;
    stop) ev_services_stop "${2:-}" ;;
    status) ev_services_status "${2:-}" ;;
    db-start) ev_services_db_start "${2:-}" ;;
    db-stop) ev_services_db_stop "${2:-}" ;;
    mail-start) ev_services_mail_start "${2:-}" ;;
    mail-stop) ev_services_mail_stop "${2:-}" ;;
    *)
      echo "usage: $0 start|stop|status|db-start|db-stop|mail-start|mail-stop DIR" >&2
      exit 2
      ;;
  esac
fi
