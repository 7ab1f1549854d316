# Shared by the benchmark scripts (after scripts/lib/common.sh).
# shellcheck shell=bash

# bench_build TARGET...: builds the release preset, or a release tree in
# $BUILD_DIR when set, and sets $bin to its programs' folder.
bench_build() {
  if [[ -n ${BUILD_DIR:-} ]]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$BUILD_DIR" -j 2 --target "$@"
    bin="$BUILD_DIR/bin"
  else
    build release "$@"
    bin="$ROOT/build/release/bin"
  fi
}

# Waits until something accepts connections on 127.0.0.1:$1.
wait_for_port() {
  local i
  for i in $(seq 1 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  log "nothing listens on port $1"
  return 1
}

# CPU time (user + system) that process $1 has used, in milliseconds.
clock_ticks=$(getconf CLK_TCK)
cpu_ms() { awk -v hz="$clock_ticks" '{ print ($14 + $15) * 1000 / hz }' "/proc/$1/stat"; }

# wrk's "Requests/sec" from its output file $1.
requests_per_second() { awk '/^Requests\/sec:/ { print $2 }' "$1"; }

# wrk's 99th percentile from its output file $1 (run with --latency), in milliseconds.
p99_ms() {
  awk '$1 == "99%" {
    v = $2; unit = v; sub(/[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v);
    if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000; else if (unit == "m") v *= 60000;
    printf "%.2f", v }' "$1"
}

# Ends the processes of the array pids, which the script started, and
# waits for them.
bench_stop_pids() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}

# bench_start_service PORT DB_TABLE [PLATFORM [TABLES]]: writes
# $work/conf.toml (listening on 127.0.0.1:PORT, the [db] table DB_TABLE,
# logging at $LOG_LEVEL into a file rather than a terminal, the official
# account at PLATFORM, by default a closed loopback port so that nothing
# leaves the machine, callback token "bench-token", then TABLES), starts
# $bin/apiserver with it, adds its pid to pids and sets service_pid.
bench_start_service() {
  local port=$1 db_table=$2 platform=${3:-} tables=${4:-}
  [[ -n $platform ]] || platform="http://127.0.0.1:$(mariadb_free_port)"
  cat >"$work/conf.toml" <<CONF
listen = "127.0.0.1:$port"

$db_table

[log]
level = "$LOG_LEVEL"
file = "$work/apiserver.log"
stdout = false

[wx]
appid = "wx0123456789abcdef"
secret = "0123456789abcdef0123456789abcdef"
token = "bench-token"
api_base = "$platform"
mp_base = "$platform"

$tables
CONF
  "$bin/apiserver" -conf "$work/conf.toml" >"$work/apiserver.out" 2>&1 &
  service_pid=$!
  pids+=("$service_pid")
  wait_for_port "$port" || { cat "$work/apiserver.out"; exit 1; }
}

# bench_claim_sql STATEMENTS TOKEN: for the mariadb client, the claim of
# every due message for TOKEN (lease 300 s) as the service makes it, a
# batch at a time: the read of the due ids, then the update that takes them
# by id. STATEMENTS is the output of job_run_once --print-sql.
bench_claim_sql() {
  local candidates claim prefix suffix
  candidates=$(awk -F'\t' '$1 == "candidates" { print $2 }' "$1")
  claim=$(awk -F'\t' '$1 == "claim" { print $2 }' "$1")
  candidates=${candidates/"limit ?"/"limit 100000000"}
  claim=${claim/"claimed_by=?"/"claimed_by='$2'"}
  claim=${claim/"interval ? second"/"interval 300 second"}
  prefix=${claim%%"in (?)"*}
  suffix=${claim#*"in (?)"}
  prefix=${prefix//"'"/"''"}  # inside a quoted string
  suffix=${suffix//"'"/"''"}
  echo "SET SESSION group_concat_max_len = 1073741824; SELECT group_concat(id) INTO @ids FROM (${candidates}) c;" \
    "EXECUTE IMMEDIATE concat('${prefix}in (', ifnull(@ids, '0'), ')${suffix}')"
}
