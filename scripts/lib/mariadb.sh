# A private MariaDB server for the tests and for scripts/run.
# shellcheck shell=bash
#
#   source scripts/lib/common.sh scripts/lib/mariadb.sh
#   mariadb_start test            # data in $ROOT/.data/mariadb-test
#   trap mariadb_stop EXIT
#   mariadb_create_db wxnotice wxnotice secret '*.*'
#   mariadb_load_schema wxnotice
#
# The server listens on a free loopback port ($MARIADB_PORT) and on a
# socket ($MARIADB_SOCKET) where root logs in by the socket's owner. It is
# stopped by its pid ($MARIADB_PID) and only by it.

MARIADB_DIR=
MARIADB_PID=
MARIADB_PORT=
MARIADB_SOCKET=

# A loopback port on which nothing answers right now.
mariadb_free_port() {
  local port tries
  for tries in $(seq 1 50); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# Runs the client as root over the socket; extra arguments go to it.
mariadb_sql() {
  mariadb --no-defaults --socket="$MARIADB_SOCKET" --user=root "$@"
}

# Ends a server left behind by an earlier run of the same purpose: only the
# pid in its own pid file, and only when that process serves this folder.
_mariadb_stop_stale() {
  local pid_file=$MARIADB_DIR/mariadbd.pid pid
  [[ -f $pid_file ]] || return 0
  pid=$(<"$pid_file")
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null &&
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "--datadir=$MARIADB_DIR/data"; then
    log "stopping the MariaDB left running in $MARIADB_DIR (pid $pid)"
    kill "$pid"
    local i
    for i in $(seq 1 300); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  rm -f "$pid_file"
}

# mariadb_start PURPOSE: installs (once) and starts the server of PURPOSE.
mariadb_start() {
  local purpose=$1
  MARIADB_DIR=$ROOT/.data/mariadb-$purpose
  mkdir -p "$MARIADB_DIR"
  _mariadb_stop_stale

  # A unix socket path must stay short; a deep checkout gets one in /tmp.
  MARIADB_SOCKET=$MARIADB_DIR/mysqld.sock
  if ((${#MARIADB_SOCKET} > 100)); then
    MARIADB_SOCKET=$(mktemp -d /tmp/wxnotice-mariadb-XXXXXX)/mysqld.sock
  fi

  # Small log and buffer pool: these servers hold a few rows.
  local sizes=(--innodb-log-file-size=8M --innodb-buffer-pool-size=32M)
  if [[ ! -d $MARIADB_DIR/data/mysql ]]; then
    rm -rf "$MARIADB_DIR/data"
    log "installing MariaDB data in $MARIADB_DIR/data"
    mariadb-install-db --no-defaults --user=root --datadir="$MARIADB_DIR/data" \
      --auth-root-authentication-method=socket --skip-test-db "${sizes[@]}" \
      >"$MARIADB_DIR/install.log" 2>&1 || {
      cat "$MARIADB_DIR/install.log" >&2
      return 1
    }
  fi

  local attempt i
  for attempt in 1 2 3 4 5; do
    MARIADB_PORT=$(mariadb_free_port)
    mariadbd --no-defaults --user=root --datadir="$MARIADB_DIR/data" \
      --socket="$MARIADB_SOCKET" --port="$MARIADB_PORT" --bind-address=127.0.0.1 \
      --skip-name-resolve --pid-file="$MARIADB_DIR/mariadbd.pid" \
      --log-error="$MARIADB_DIR/error.log" "${sizes[@]}" &
    MARIADB_PID=$!
    for i in $(seq 1 600); do
      if mariadb-admin --no-defaults --socket="$MARIADB_SOCKET" --user=root ping >/dev/null 2>&1; then
        log "MariaDB ($purpose) on 127.0.0.1:$MARIADB_PORT, pid $MARIADB_PID"
        return 0
      fi
      kill -0 "$MARIADB_PID" 2>/dev/null || break
      sleep 0.1
    done
    # Ended early (the port was taken meanwhile) or never answered: retry.
    kill "$MARIADB_PID" 2>/dev/null || true
    wait "$MARIADB_PID" 2>/dev/null || true
    MARIADB_PID=
  done
  log "MariaDB ($purpose) did not start; see $MARIADB_DIR/error.log"
  tail -n 20 "$MARIADB_DIR/error.log" >&2 || true
  return 1
}

# mariadb_create_db DB USER PASSWORD [SCOPE]: a fresh database DB and an
# account USER@% with PASSWORD holding all privileges on SCOPE (default
# DB.*; the tests' account gets *.* to make databases of their own).
mariadb_create_db() {
  local db=$1 user=$2 password=$3 scope=${4:-\`$1\`.*}
  local grant_option=
  [[ $scope == '*.*' ]] && grant_option='WITH GRANT OPTION'
  mariadb_sql <<SQL
DROP DATABASE IF EXISTS \`$db\`;
CREATE DATABASE \`$db\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE USER IF NOT EXISTS '$user'@'%' IDENTIFIED BY '$password';
ALTER USER '$user'@'%' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON $scope TO '$user'@'%' $grant_option;
SQL
}

# mariadb_drop_prefixed PREFIX: drops the databases and accounts whose names
# begin with PREFIX (left behind by test programs that did not end cleanly).
mariadb_drop_prefixed() {
  local name
  for name in $(mariadb_sql -N -e "SELECT schema_name FROM information_schema.schemata WHERE schema_name LIKE '$1%'"); do
    mariadb_sql -e "DROP DATABASE \`$name\`"
  done
  for name in $(mariadb_sql -N -e "SELECT user FROM mysql.user WHERE user LIKE '$1%'"); do
    mariadb_sql -e "DROP USER '$name'@'%'"
  done
}

# mariadb_load_schema DB: creates the service's tables in DB, then applies
# the migrations it does not hold yet.
mariadb_load_schema() {
  mariadb_sql "$1" <"$ROOT/db/schema.sql"
  mariadb_migrate "$1"
}

# mariadb_migrate DB: applies, in order, each db/migrations/NNNN_name.sql
# that DB's schema_migration table does not list, and lists it.
mariadb_migrate() {
  local db=$1 file version
  mariadb_sql "$db" -e "CREATE TABLE IF NOT EXISTS schema_migration (version VARCHAR(64) NOT NULL PRIMARY KEY, applied_at DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3))"
  for file in "$ROOT"/db/migrations/[0-9]*.sql; do
    [[ -e $file ]] || continue
    version=$(basename "$file" .sql)
    [[ -n $(mariadb_sql "$db" -N -e "SELECT 1 FROM schema_migration WHERE version='$version'") ]] && continue
    log "applying migration $version to $db"
    mariadb_sql "$db" <"$file"
    mariadb_sql "$db" -e "INSERT INTO schema_migration (version) VALUES ('$version')"
  done
}

# Stops the server started by mariadb_start, by its pid.
mariadb_stop() {
  [[ -n $MARIADB_PID ]] || return 0
  if kill -0 "$MARIADB_PID" 2>/dev/null; then
    kill "$MARIADB_PID"
    local i
    for i in $(seq 1 300); do
      kill -0 "$MARIADB_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill -0 "$MARIADB_PID" 2>/dev/null && kill -9 "$MARIADB_PID"
  fi
  wait "$MARIADB_PID" 2>/dev/null || true
  MARIADB_PID=
}
