# A private three-node MariaDB Galera cluster on loopback, for the cluster tests.
# shellcheck shell=bash
#
#   source scripts/lib/common.sh scripts/lib/mariadb.sh scripts/lib/galera.sh
#   galera_start test             # data in $ROOT/.data/galera-test/node{1,2,3}
#   trap galera_stop EXIT
#   galera_create_db wxnotice wxnotice secret '*.*'
#   galera_kill 2; galera_restart 2; galera_freeze 3; galera_thaw 3
#
# Every node listens on a free loopback port (GALERA_PORTS[n], n = 1..3) and
# on a socket (GALERA_SOCKETS[n]) where root logs in. Each node's settings
# are written to its folder (my.cnf), with the pid of its server (pid), so
# a node can be started again by another process too (scripts/galera).
# Nodes are stopped, killed, frozen and thawed by that pid, and only when
# that process serves the node's folder.
#
# A node that stops answering is evicted after 8 s rather than Galera's
# 15 s, so that a killed node's restart rejoins sooner.
#
# What works here: the server runs as `mysql` so that the rsync state
# transfer can write the joiner's data; every node lists all three
# addresses so that any node can rejoin; the first node alone founds the
# cluster (--wsrep-new-cluster); the others take its data by state transfer.

GALERA_DIR=
declare -a GALERA_PORTS=() GALERA_SOCKETS=()
GALERA_NODES=3

_galera_node_dir() { echo "$GALERA_DIR/node$1"; }

# The pid of node N when it runs and serves its folder, else nothing.
galera_pid() {
  local dir pid
  dir=$(_galera_node_dir "$1")
  [[ -f $dir/pid ]] || return 0
  pid=$(<"$dir/pid")
  [[ -n $pid ]] && _galera_alive "$pid" || return 0
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "--defaults-file=$dir/my.cnf" || return 0
  echo "$pid"
}

# Whether process PID still runs (an ended child not yet reaped does not).
_galera_alive() {
  [[ -r /proc/$1/stat ]] && ! grep -q '^[0-9]* (.*) Z' "/proc/$1/stat" 2>/dev/null
}

# Reads the ports and sockets of a cluster made by galera_start (possibly by
# another process) from its folder.
galera_load() {
  GALERA_DIR=$ROOT/.data/galera-$1
  local n
  for n in $(seq 1 "$GALERA_NODES"); do
    GALERA_PORTS[n]=$(<"$(_galera_node_dir "$n")/port")
    GALERA_SOCKETS[n]=$(_galera_node_dir "$n")/mysqld.sock
  done
}

# galera_sql N [client arguments]: the client as root on node N.
galera_sql() {
  local n=$1
  shift
  mariadb --no-defaults --socket="${GALERA_SOCKETS[n]}" --user=root "$@"
}

# A status variable of node N, empty when the node does not answer.
galera_status() {
  galera_sql "$1" -N -e "SHOW GLOBAL STATUS LIKE '$2'" 2>/dev/null | cut -f2
}

# Free loopback ports, none of them among those already chosen in this run.
# They lie below the range the system hands out to outgoing connections: a
# port in use that way answers no connection but cannot be listened on.
_galera_ports() {
  local want=$1 port low=32768
  local -a chosen=()
  [[ -r /proc/sys/net/ipv4/ip_local_port_range ]] && read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  ((low > 12000)) || low=32768
  while ((${#chosen[@]} < want)); do
    port=$((10000 + RANDOM % (low - 10000)))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue
    [[ " ${chosen[*]} " == *" $port "* ]] || chosen+=("$port")
  done
  echo "${chosen[*]}"
}

# Writes node N's settings: SQL port, replication, incremental and full
# state transfer ports, all on 127.0.0.1.
_galera_write_config() {
  local n=$1 sql=$2 gcomm=$3 ist=$4 sst=$5 cluster=$6 purpose=$7 dir
  dir=$(_galera_node_dir "$n")
  cat >"$dir/my.cnf" <<CNF
[mariadbd]
user = mysql
datadir = $dir/data
socket = $dir/mysqld.sock
pid-file = $dir/mariadbd.pid
log-error = $dir/error.log
port = $sql
bind-address = 127.0.0.1
skip-name-resolve
innodb-log-file-size = 8M
innodb-buffer-pool-size = 32M
innodb-flush-log-at-trx-commit = 0
default-storage-engine = InnoDB
binlog-format = ROW
innodb-autoinc-lock-mode = 2
wsrep-on = ON
wsrep-provider = /usr/lib/galera/libgalera_smm.so
wsrep-cluster-name = wxnotice-$purpose
wsrep-cluster-address = gcomm://$cluster
wsrep-node-name = node$n
wsrep-node-address = 127.0.0.1:$gcomm
wsrep-node-incoming-address = 127.0.0.1:$sql
wsrep-sst-method = rsync
wsrep-sst-receive-address = 127.0.0.1:$sst
wsrep-provider-options = "gmcast.listen_addr=tcp://127.0.0.1:$gcomm;ist.recv_addr=127.0.0.1:$ist;gcache.size=32M;evs.suspect_timeout=PT4S;evs.inactive_timeout=PT8S"
CNF
  echo "$sql" >"$dir/port"
  chown -R mysql:mysql "$dir"
}

# Starts node N in the background with its settings and extra arguments.
_galera_launch() {
  local n=$1 dir
  shift
  dir=$(_galera_node_dir "$n")
  mariadbd --defaults-file="$dir/my.cnf" "$@" </dev/null >>"$dir/console.log" 2>&1 &
  echo $! >"$dir/pid"
}

# galera_wait_synced N [SECONDS]: waits until node N is Synced in a primary
# component of all three nodes.
galera_wait_synced() {
  local n=$1 limit=${2:-120} i
  for i in $(seq 1 $((limit * 5))); do
    if [[ $(galera_status "$n" wsrep_local_state) == 4 &&
      $(galera_status "$n" wsrep_cluster_status) == Primary &&
      $(galera_status "$n" wsrep_cluster_size) == "$GALERA_NODES" ]]; then
      return 0
    fi
    sleep 0.2
  done
  log "Galera node $n is not synced after ${limit}s; see $(_galera_node_dir "$n")/error.log"
  tail -n 20 "$(_galera_node_dir "$n")/error.log" >&2 || true
  return 1
}

# galera_start PURPOSE: a fresh cluster of three nodes, every node Synced.
# A start that fails (a port taken meanwhile) is tried again on other ports.
galera_start() {
  local attempt
  for attempt in 1 2 3; do
    _galera_start_once "$1" && return 0
    log "Galera cluster ($1) did not start (attempt $attempt)"
    galera_stop
  done
  return 1
}

_galera_start_once() {
  local purpose=$1 n
  GALERA_DIR=$ROOT/.data/galera-$purpose
  mkdir -p "$GALERA_DIR"
  # A cluster left behind by an earlier run of the same purpose.
  [[ -f $(_galera_node_dir 1)/port ]] && { galera_load "$purpose"; galera_stop; }

  # The first node's data is installed once and copied; the others start
  # empty and receive it by state transfer.
  local template=$GALERA_DIR/template
  if [[ ! -d $template/mysql ]]; then
    rm -rf "$template"
    log "installing MariaDB data in $template"
    mariadb-install-db --no-defaults --user=mysql --datadir="$template" \
      --auth-root-authentication-method=socket --skip-test-db \
      --innodb-log-file-size=8M --innodb-buffer-pool-size=32M \
      >"$GALERA_DIR/install.log" 2>&1 || {
      cat "$GALERA_DIR/install.log" >&2
      return 1
    }
  fi

  local -a ports
  read -r -a ports <<<"$(_galera_ports $((4 * GALERA_NODES)))" || return 1
  local cluster=
  for n in $(seq 1 "$GALERA_NODES"); do
    cluster+="${cluster:+,}127.0.0.1:${ports[4 * (n - 1) + 1]}"
  done
  for n in $(seq 1 "$GALERA_NODES"); do
    local dir
    dir=$(_galera_node_dir "$n")
    rm -rf "$dir"
    mkdir -p "$dir/data"
    ((n == 1)) && cp -a "$template/." "$dir/data/"
    local i=$((4 * (n - 1)))
    _galera_write_config "$n" "${ports[i]}" "${ports[i + 1]}" "${ports[i + 2]}" "${ports[i + 3]}" \
      "$cluster" "$purpose"
    GALERA_PORTS[n]=${ports[i]}
    GALERA_SOCKETS[n]=$dir/mysqld.sock
  done

  _galera_launch 1 --wsrep-new-cluster
  _galera_wait_answers 1 || return 1
  for n in $(seq 2 "$GALERA_NODES"); do
    _galera_launch "$n"
    _galera_wait_answers "$n" || return 1
  done
  for n in $(seq 1 "$GALERA_NODES"); do galera_wait_synced "$n" || return 1; done
  log "Galera cluster ($purpose) on 127.0.0.1:${GALERA_PORTS[1]},${GALERA_PORTS[2]},${GALERA_PORTS[3]}"
}

# Waits until node N answers on its socket (a joiner answers once its state
# transfer is done), or its process ends.
_galera_wait_answers() {
  local n=$1 i pid
  for i in $(seq 1 900); do
    if mariadb-admin --no-defaults --socket="${GALERA_SOCKETS[n]}" --user=root ping >/dev/null 2>&1; then
      return 0
    fi
    [[ -n $(galera_pid "$n") ]] || break
    sleep 0.2
  done
  log "Galera node $n did not start; see $(_galera_node_dir "$n")/error.log"
  tail -n 30 "$(_galera_node_dir "$n")/error.log" >&2 || true
  return 1
}

# galera_stop_node N: stops node N by its pid and waits for it to end.
galera_stop_node() {
  local pid i
  pid=$(galera_pid "$1")
  [[ -n $pid ]] || return 0
  kill -CONT "$pid" 2>/dev/null || true # a frozen node cannot stop
  kill "$pid"
  for i in $(seq 1 300); do
    _galera_alive "$pid" || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  while _galera_alive "$pid"; do sleep 0.1; done
}

# Stops every node of the cluster, each by its pid.
galera_stop() {
  [[ -n $GALERA_DIR ]] || return 0
  local n
  for n in $(seq "$GALERA_NODES" -1 1); do galera_stop_node "$n"; done
}

# galera_kill N: ends node N at once (SIGKILL), as a crash would.
galera_kill() {
  local pid
  pid=$(galera_pid "$1")
  [[ -n $pid ]] || return 0
  kill -9 "$pid"
  while _galera_alive "$pid"; do sleep 0.1; done
}

# galera_freeze N / galera_thaw N: stops node N where it stands (SIGSTOP)
# and lets it go on (SIGCONT).
galera_freeze() {
  local pid
  pid=$(galera_pid "$1")
  [[ -n $pid ]] && kill -STOP "$pid"
}
galera_thaw() {
  local pid
  pid=$(galera_pid "$1")
  [[ -n $pid ]] && kill -CONT "$pid"
}

# galera_restart N: starts node N again (after a stop or a kill) as a
# member that rejoins the cluster, and waits until it is Synced.
galera_restart() {
  local n=$1
  galera_stop_node "$n"
  _galera_launch "$n"
  _galera_wait_answers "$n" && galera_wait_synced "$n"
}

# galera_create_db DB USER PASSWORD [SCOPE]: as mariadb_create_db, on the
# first node; the cluster replicates it to the others.
galera_create_db() {
  MARIADB_SOCKET=${GALERA_SOCKETS[1]} mariadb_create_db "$@"
}

# galera_load_schema DB: the service's tables and migrations in DB, through
# the first node.
galera_load_schema() {
  MARIADB_SOCKET=${GALERA_SOCKETS[1]} mariadb_load_schema "$1"
}
