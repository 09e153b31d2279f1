#!/usr/bin/env bash
# A three-node Galera cluster of MariaDB servers on 127.0.0.1, plain
# processes in one folder of the caller's, for trying the logger against a
# cluster and for its tests; plus the mail catcher of services.sh. Nothing of
# the system's (no systemd, no /var/lib/mysql, no port 3306 or 25) is used.
#
#   cluster.sh start DIR           start the three nodes and the mail catcher
#                                  (the first start creates the data, the
#                                  database, its user and the table)
#   cluster.sh stop DIR            stop them all
#   cluster.sh status DIR          each node's state (status 0 when all three
#                                  are synced members of one cluster)
#   cluster.sh node-kill DIR N     SIGKILL node N (1 to 3): a crash
#   cluster.sh node-start DIR N    start node N again; it rejoins the cluster
#
# Ports: EV_CLUSTER_PORT (default 24073) is node 1's SQL port; node N uses
# four ports from EV_CLUSTER_PORT + 4 (N - 1): SQL, group communication,
# incremental state transfer, full state transfer. The mail catcher takes
# EV_MAIL_PORT (default 2525), as with services.sh. The defaults lie below
# the ephemeral range, as services.sh explains. A start looks at every port
# it will take before it starts anything: a port in use stops it with a
# message naming the port, and nothing is left half-started.
#
# DIR then holds elevator.conf (owner-only, with the database password and
# db_host listing the three nodes), nodes/N/ (data, node.sock, node.pid,
# node.log) and the mail catcher's mail/.
#
# Galera's rules this script keeps:
# - as root the nodes run as the user mysql and their folders belong to it
#   (run as root, the rsync state transfer fails);
# - the first node of a new cluster starts with --wsrep-new-cluster, the
#   others join it and receive its data; after a full stop only the node
#   whose grastate.dat says safe_to_bootstrap: 1 (the one stopped last) may
#   start the cluster again;
# - each node has its own group, incremental and full transfer ports.
# Failure detection is tuned for one machine (EV_CLUSTER_EVS, default
# evs.suspect_timeout=PT2S, evs.inactive_timeout=PT4S, and a keepalive under
# a third of the former, which Galera demands): a killed node stalls the
# others' commits for about 4 s instead of 6 to 15. PT1S and PT2S stall for
# 2 s on a quiet machine, but on a loaded one (nodes at nice 15 beside
# builds) the two survivors of a kill missed each other's view messages and
# split into two non-primary nodes that did not merge again for minutes.

EV_CLUSTER_SOURCE_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=services.sh
source "$EV_CLUSTER_SOURCE_DIR/scripts/services.sh"

EV_CLUSTER_NODES=3
EV_CLUSTER_PROVIDER="${EV_GALERA_PROVIDER:-/usr/lib/galera/libgalera_smm.so}"

ev_cluster__base() { echo "${EV_CLUSTER_PORT:-24073}"; }
ev_cluster__sql_port() { echo $(($(ev_cluster__base) + 4 * ($1 - 1))); }
ev_cluster__group_port() { echo $(($(ev_cluster__base) + 4 * ($1 - 1) + 1)); }
ev_cluster__ist_port() { echo $(($(ev_cluster__base) + 4 * ($1 - 1) + 2)); }
ev_cluster__sst_port() { echo $(($(ev_cluster__base) + 4 * ($1 - 1) + 3)); }

ev_cluster__node_dir() { echo "$1/nodes/$2"; }

# Every port a start of DIR (absolute) would take and that is not already
# its own: those of each node that does not run, and the mail catcher's
# unless it runs. 1, with a message naming the first one in use, when
# another program has one; then nothing must be started.
ev_cluster__ports_free() {
  local dir="$1" node port
  for ((node = 1; node <= EV_CLUSTER_NODES; node++)); do
    [[ -n "$(ev_cluster__node_pids "$dir" "$node")" ]] && continue
    for port in "$(ev_cluster__sql_port "$node")" "$(ev_cluster__group_port "$node")" \
        "$(ev_cluster__ist_port "$node")" "$(ev_cluster__sst_port "$node")"; do
      if ev_services__port_answers "$port"; then
        echo "cluster.sh: port $port on 127.0.0.1 (node $node's) is in use by another program (set" \
          "EV_CLUSTER_PORT: the cluster takes twelve ports from it); nothing was started" >&2
        return 1
      fi
    done
  done
  if ! ev_services_mail_running "$dir" && ev_services__port_answers "$(ev_services__mail_port "$dir")"; then
    echo "cluster.sh: port $(ev_services__mail_port "$dir") on 127.0.0.1 (the mail catcher's) is in use by another" \
      "program (set EV_MAIL_PORT); nothing was started" >&2
    return 1
  fi
}

ev_cluster__evs() {
  echo "${EV_CLUSTER_EVS:-evs.suspect_timeout=PT2S;evs.inactive_timeout=PT4S;evs.keepalive_period=PT0.5S}"
}

# As root the servers run as mysql; otherwise as whoever runs this.
ev_cluster__server_user() {
  if [[ "$(id -u)" -eq 0 ]]; then echo mysql; else id -un; fi
}

ev_cluster__admin() {
  local dir="$1" node="$2"
  shift 2
  mariadb --no-defaults --socket="$(ev_cluster__node_dir "$dir" "$node")/node.sock" -uroot --connect-timeout=2 "$@"
}

ev_cluster__status_value() {
  ev_cluster__admin "$1" "$2" --batch --skip-column-names -e "show global status like '$3'" 2>/dev/null | cut -f2
}

ev_cluster_node_answers() { ev_services__ping "$(ev_cluster__node_dir "$1" "$2")/node.sock"; }

# A node that answers and is a synced member of the primary component.
ev_cluster_node_synced() {
  [[ "$(ev_cluster__status_value "$1" "$2" wsrep_local_state_comment)" == "Synced" &&
     "$(ev_cluster__status_value "$1" "$2" wsrep_cluster_status)" == "Primary" ]]
}

# The processes of node N: found by the node's data folder, not by node.pid,
# which a joiner writes only after its full copy, so that a start
# interrupted while a node joins leaves none behind.
ev_cluster__node_pids() { ev_services__pids_with "--datadir=$(ev_cluster__node_dir "$1" "$2")/data"; }

# DIR: made already, and absolute.
ev_cluster__prepare() {
  local dir="$1" user
  user="$(ev_cluster__server_user)"
  # The nodes (user mysql) must reach their folders below DIR; DIR itself
  # stays closed to listing, and elevator.conf owner-only.
  chmod 711 "$dir"
  mkdir -p "$dir/nodes"
  chmod 700 "$dir/nodes"
  chown "$user" "$dir/nodes"
  if ! runuser -u "$user" -- test -x "$dir/nodes" 2>/dev/null && [[ "$(id -u)" -eq 0 ]]; then
    echo "cluster.sh: the user $user cannot reach $dir/nodes (a folder above it is closed to others)" >&2
    return 1
  fi
  ev_services__socket_fits "$dir" 20 "cluster.sh: the folder path is too long for the nodes' sockets: $dir"
}

# Starts node N in the background. MODE: new (it starts a new cluster) or
# join (it joins the others).
ev_cluster__launch() {
  local dir="$1" node="$2" mode="$3"
  local home user peers="" other
  home="$(ev_cluster__node_dir "$dir" "$node")"
  user="$(ev_cluster__server_user)"
  for ((other = 1; other <= EV_CLUSTER_NODES; other++)); do
    peers+="${peers:+,}127.0.0.1:$(ev_cluster__group_port "$other")"
  done
  if ev_services__port_answers "$(ev_cluster__sql_port "$node")"; then
    echo "cluster.sh: port $(ev_cluster__sql_port "$node") on 127.0.0.1 is in use (set EV_CLUSTER_PORT)" >&2
    return 1
  fi
  # A temporary folder of the node's own: a server that starts empties its
  # temporary folder of the files it takes for its own (#sql*), those of
  # another server on the same folder included.
  mkdir -p "$home/tmp"
  chown "$user" "$home/tmp"
  chmod 700 "$home/tmp"
  local options=(
    --no-defaults --datadir="$home/data" --bind-address=127.0.0.1 --port="$(ev_cluster__sql_port "$node")"
    --socket="$home/node.sock" --pid-file="$home/node.pid" --log-error="$home/node.log" --skip-name-resolve
    --tmpdir="$home/tmp"
    --user="$user"
    --binlog-format=ROW --default-storage-engine=InnoDB --innodb-autoinc-lock-mode=2
    --innodb-buffer-pool-size=64M
    --wsrep-on=ON --wsrep-provider="$EV_CLUSTER_PROVIDER" --wsrep-cluster-name=ev-cluster
    --wsrep-cluster-address="gcomm://$peers" --wsrep-node-name="node$node" --wsrep-node-address=127.0.0.1
    --wsrep-node-incoming-address="127.0.0.1:$(ev_cluster__sql_port "$node")"
    --wsrep-sst-method=rsync --wsrep-sst-receive-address="127.0.0.1:$(ev_cluster__sst_port "$node")"
    --wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:$(ev_cluster__group_port "$node");ist.recv_addr=127.0.0.1:$(ev_cluster__ist_port "$node");$(ev_cluster__evs);gcache.size=64M"
  )
  [[ "$mode" == new ]] && options+=(--wsrep-new-cluster)
  # A node that was stopped hard (a crash, SIGKILL) does not know how far its
  # data goes, and would ask the others for a full copy. As a packaged server
  # does at start, its position is recovered from its data first, so that
  # it only catches up on what it missed (from the others' write-set cache).
  if [[ "$mode" == join && -f "$home/data/grastate.dat" ]]; then
    local position
    position="$(ev_cluster__recovered_position "$home" "${options[@]}")"
    [[ -n "$position" ]] && options+=(--wsrep-start-position="$position")
  fi
  # Where this start's lines of node.log begin, and what the server says
  # before it has its log (a folder it cannot reach, say).
  stat -c %s "$home/node.log" >"$home/log.offset" 2>/dev/null || echo 0 >"$home/log.offset"
  # Detached, with no inherited output (see services.sh).
  setsid "$(ev_services__mariadbd)" "${options[@]}" </dev/null >"$home/launch.log" 2>&1 &
  echo $! >"$home/launcher.pid"
}

# The position (uuid:seqno) that `mariadbd --wsrep-recover` finds in a
# node's data, or nothing. OPTIONS are the node's own; the recovery writes
# its findings into a log of its own and ends.
ev_cluster__recovered_position() {
  local home="$1"
  shift
  local log="$home/recover.log" option options=()
  for option in "$@"; do
    case "$option" in --log-error=*) ;; *) options+=("$option") ;; esac
  done
  rm -f "$log"
  "$(ev_services__mariadbd)" "${options[@]}" --log-error="$log" --wsrep-recover </dev/null >/dev/null 2>&1 || true
  sed -n 's/.*WSREP: Recovered position: *\([0-9a-f-]*:[0-9-]*\).*/\1/p' "$log" 2>/dev/null | tail -n 1
}

# Waits until node N is a synced member (a first join copies the data: up
# to a minute on a loaded machine).
ev_cluster__wait_synced() {
  local dir="$1" node="$2" home this_start
  home="$(ev_cluster__node_dir "$dir" "$node")"
  ev_services__wait_until "cluster.sh: node $node did not join" "" 0 1800 \
    "$(cat "$home/launcher.pid")" ev_cluster_node_synced "$dir" "$node" && return 0
  # Only this start's lines: an older start's warnings would point away from
  # the cause.
  this_start="$(tail -c +$(($(cat "$home/log.offset" 2>/dev/null || echo 0) + 1)) "$home/node.log" 2>/dev/null)"
  if [[ -z "$this_start" ]]; then
    echo "cluster.sh: node $node wrote nothing to $home/node.log in this start; what it said:" >&2
    tail -n 20 "$home/launch.log" >&2
    return 1
  fi
  # What led to it is rarely among the last lines.
  echo "cluster.sh: the end of this start's log, then its warnings and errors:" >&2
  tail -n 5 <<<"$this_start" >&2
  grep -E '\[(Warning|ERROR)\]|abort|SELF-LEAVE' <<<"$this_start" | tail -n 20 >&2
  return 1
}

ev_cluster__safe_to_bootstrap() {
  grep -qx 'safe_to_bootstrap: 1' "$(ev_cluster__node_dir "$1" "$2")/data/grastate.dat" 2>/dev/null
}

# A joiner that loses the others before it is synced (a stall of a loaded
# machine while it catches up) gives up and aborts; the packaged service
# restarts a server that aborted, and so does this, a few times.
EV_CLUSTER_JOIN_ATTEMPTS=3

# Starts node N as a joiner and waits until it is a synced member.
ev_cluster__join() {
  local dir="$1" node="$2" attempt
  for ((attempt = 1; attempt <= EV_CLUSTER_JOIN_ATTEMPTS; attempt++)); do
    ev_cluster__launch "$dir" "$node" join || return
    ev_cluster__wait_synced "$dir" "$node" && return 0
    # Still running: it did not abort, but did not join in time either.
    kill -0 "$(cat "$(ev_cluster__node_dir "$dir" "$node")/launcher.pid")" 2>/dev/null && return 1
    ((attempt < EV_CLUSTER_JOIN_ATTEMPTS)) && echo "cluster.sh: node $node ended while joining; starting it again" >&2
  done
  return 1
}

ev_cluster__write_settings() {
  local dir="$1" password="$2" hosts="" node
  for ((node = 1; node <= EV_CLUSTER_NODES; node++)); do
    hosts+="${hosts:+,}127.0.0.1:$(ev_cluster__sql_port "$node")"
  done
  ev_services__write_owner_only "$dir/elevator.conf" <<EOF
# The private Galera cluster of $dir (written by scripts/cluster.sh).
db_host = $hosts
db_user = pi
db_password = $password
db_name = ev001
mail_server = 127.0.0.1
mail_port = $(ev_services__mail_port "$dir")
EOF
}

ev_cluster_start() {
  local status=0
  ev_cluster__start "$1" || status=$?
  # However the start went (the mail catcher's start closes DIR, also when
  # it fails), the nodes (user mysql) must still pass through DIR when one
  # of them starts again.
  if [[ -n "$1" && -d "$1/nodes" ]]; then chmod 711 "$1"; fi
  return "$status"
}

ev_cluster__start() {
  local dir
  ev_services__prepare_dir "$1" || return
  dir="$(ev_services__abs "$1")"
  ev_cluster__prepare "$dir" || return
  ev_cluster__ports_free "$dir" || return
  # One warning for the twelve ports, when the first or the last lies in
  # the ephemeral range.
  ev_services__warn_ephemeral "$(ev_cluster__base)" EV_CLUSTER_PORT &&
    { ev_services__warn_ephemeral "$(($(ev_cluster__base) + 4 * EV_CLUSTER_NODES - 1))" EV_CLUSTER_PORT || true; }
  local node first="" user
  user="$(ev_cluster__server_user)"

  # Which node starts the cluster: a fresh one (no data yet) or the one
  # stopped last; if the cluster runs already, nothing to bootstrap.
  for ((node = 1; node <= EV_CLUSTER_NODES; node++)); do
    if ev_cluster_node_answers "$dir" "$node"; then first=running; fi
  done
  if [[ -z "$first" ]]; then
    if [[ ! -d "$(ev_cluster__node_dir "$dir" 1)/data/mysql" ]]; then
      rm -rf "$dir/nodes/"*
      for ((node = 1; node <= EV_CLUSTER_NODES; node++)); do
        install -d -m 700 -o "$user" "$(ev_cluster__node_dir "$dir" "$node")"
      done
      ev_services__install_db cluster.sh "$(ev_cluster__node_dir "$dir" 1)/data" "$user" "$dir/install.log" || return 1
      first=1
    else
      for ((node = 1; node <= EV_CLUSTER_NODES; node++)); do
        if ev_cluster__safe_to_bootstrap "$dir" "$node"; then first="$node"; break; fi
      done
      if [[ -z "$first" ]]; then
        echo "cluster.sh: no node of $dir may start the cluster (none has safe_to_bootstrap: 1 in its" \
          "grastate.dat: the cluster did not stop cleanly). Choose the node with the highest seqno, set" \
          "safe_to_bootstrap: 1 there, and start again." >&2
        return 1
      fi
    fi
    ev_cluster__launch "$dir" "$first" new || return
    ev_cluster__wait_synced "$dir" "$first" || return
  fi

  for ((node = 1; node <= EV_CLUSTER_NODES; node++)); do
    if ! ev_cluster_node_answers "$dir" "$node"; then
      # A joiner starts from an empty data folder and receives the data.
      install -d -m 700 -o "$user" "$(ev_cluster__node_dir "$dir" "$node")" \
        "$(ev_cluster__node_dir "$dir" "$node")/data"
      # One joiner at a time: each takes the whole data from a donor.
      ev_cluster__join "$dir" "$node" || return
    fi
  done

  local password synced=""
  password="$(ev_services__password "$dir")"
  # Any node will do: the schema and the user are replicated to the others.
  for ((node = 1; node <= EV_CLUSTER_NODES; node++)); do
    if ev_cluster_node_synced "$dir" "$node"; then synced="$node"; break; fi
  done
  if ! ev_services__load_schema "$password" ev_cluster__admin "$dir" "$synced"; then
    echo "cluster.sh: db/schema.sql failed" >&2
    return 1
  fi
  ev_cluster__write_settings "$dir" "$password"
  ev_services_mail_start "$dir"
}

# Stops node N cleanly (and waits for its processes to end).
ev_cluster_node_stop() {
  local dir="$1" node="$2" nodes word
  word="--datadir=$(ev_cluster__node_dir "$dir" "$node")/data"
  mapfile -t nodes < <(ev_cluster__node_pids "$dir" "$node")
  # SIGTERM is a clean shutdown. (mariadb-admin shutdown would wait for the
  # pid file to go, which a node of a cluster may leave behind.)
  ((${#nodes[@]} == 0)) || kill -TERM "${nodes[@]}" 2>/dev/null
  if ! ev_services__wait_gone "node $node" "$word" --tries=600 "${nodes[@]}"; then
    # A joiner waiting for a copy from a donor that is gone does not end on
    # SIGTERM: end it (it starts from its data again next time).
    echo "cluster.sh: killing node $node" >&2
    kill -KILL "${nodes[@]}" 2>/dev/null
    ev_services__wait_gone "node $node" "$word" --tries=600 "${nodes[@]}" || return 1
  fi
  rm -f "$(ev_cluster__node_dir "$dir" "$node")/node.pid"
}

ev_cluster_stop() {
  local dir="$1" node status=0
  [[ -n "$dir" && -d "$dir" ]] || return 0
  dir="$(ev_services__abs "$dir")"
  ev_services_mail_stop "$dir" || status=1
  # Last to stop is node 1: it may then start the cluster again.
  for ((node = EV_CLUSTER_NODES; node >= 1; node--)); do
    ev_cluster_node_stop "$dir" "$node" || status=1
  done
  return "$status"
}

ev_cluster_node_kill() {
  local dir="$1" node="$2" nodes
  dir="$(ev_services__abs "$dir")"
  mapfile -t nodes < <(ev_cluster__node_pids "$dir" "$node")
  if ((${#nodes[@]} == 0)); then
    echo "cluster.sh: node $node does not run" >&2
    return 1
  fi
  kill -KILL "${nodes[@]}"
  ev_services__wait_gone "node $node" "--datadir=$(ev_cluster__node_dir "$dir" "$node")/data" --tries=50 "${nodes[@]}"
}

ev_cluster_node_start() {
  local dir="$1" node="$2"
  dir="$(ev_services__abs "$dir")"
  ev_cluster_node_answers "$dir" "$node" && return 0
  # The node runs as mysql: DIR and nodes/ must let it through, whatever an
  # earlier command left them as.
  ev_cluster__prepare "$dir" || return
  ev_cluster__join "$dir" "$node"
}

ev_cluster_status() {
  local dir="$1" node status=0
  for ((node = 1; node <= EV_CLUSTER_NODES; node++)); do
    if [[ -d "$dir" ]] && ev_cluster_node_answers "$dir" "$node"; then
      echo "node $node: 127.0.0.1:$(ev_cluster__sql_port "$node"), $(ev_cluster__status_value "$dir" "$node" \
        wsrep_local_state_comment), cluster of $(ev_cluster__status_value "$dir" "$node" wsrep_cluster_size)"
      ev_cluster_node_synced "$dir" "$node" || status=3
    else
      echo "node $node: stopped"
      status=3
    fi
  done
  return "$status"
}

ev_cluster__node_number() {
  [[ "$1" =~ ^[1-3]$ ]] || { echo "cluster.sh: a node is 1, 2 or 3, not \"$1\"" >&2; return 2; }
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  case "${1:-}" in
    start) ev_cluster_start "${2:-}" ;;
    stop) ev_cluster_stop "${2:-}" ;;
    status) ev_cluster_status "${2:-}" ;;
    node-kill) ev_cluster__node_number "${3:-}" && ev_cluster_node_kill "${2:-}" "$3" ;;
    node-start) ev_cluster__node_number "${3:-}" && ev_cluster_node_start "${2:-}" "$3" ;;
    *)
      echo "usage: $0 start|stop|status DIR, or $0 node-kill|node-start DIR N" >&2
      exit 2
      ;;
  esac
fi
