#!/usr/bin/env bash
# A soak of the release build: DURATION minutes (default 30) of mixed
# traffic from bench/soak/load.py (plain posts 20/s, keyed posts 5/s, type
# reads 20/s, callbacks 5/s (phone texts and binding scans), QR requests
# 0.5/s), the reminder job firing every minute into the platform simulator
# answering after LATENCY_MS (default 300), and the private MariaDB frozen
# (SIGSTOP of its pid) for FREEZE_SECONDS (default 10) every 5 minutes.
# The service's resident memory, threads and open descriptors are sampled
# every second. Prints the peaks, the answers by kind and status, and
#   ratio soak_rss_growth VALUE
# the mean RSS of the last 5 minutes over that of the first 5 minutes after
# a WARMUP-minute warm-up (default 1; goal <= 1.1). Not part of the suite.
#
#   bench/soak/run.sh                 builds the release preset (build/release)
#   BUILD_DIR=dir bench/soak/run.sh   builds a release tree in dir instead
#   DURATION=30 WARMUP=1 LATENCY_MS=300 FREEZE_SECONDS=10 LOG_LEVEL=info
#   SAMPLES=file keeps the samples ("second rss_kb threads descriptors").
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
source "$ROOT/bench/lib.sh"
source "$ROOT/scripts/lib/mariadb.sh"

DURATION=${DURATION:-30}
WARMUP=${WARMUP:-1}
LATENCY_MS=${LATENCY_MS:-300}
FREEZE_SECONDS=${FREEZE_SECONDS:-10}
LOG_LEVEL=${LOG_LEVEL:-info}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}
((DURATION >= WARMUP + 10)) || { log "DURATION must be at least WARMUP + 10 minutes"; exit 2; }

ensure_packages "${PACKAGES[@]}"
cd "$ROOT"  # the build presets are found from here
bench_build apiserver wxsim

work=$(mktemp -d -t wxnotice-bench-soak.XXXXXX)
pids=()
cleanup() {
  [[ -n ${MARIADB_PID:-} ]] && kill -CONT "$MARIADB_PID" 2>/dev/null
  bench_stop_pids
  mariadb_stop
  rm -rf "$work"
}
trap cleanup EXIT

mariadb_start soak
db=soak_bench
mariadb_create_db "$db" soak_bench bench-soak
mariadb_load_schema "$db"

# The slow platform.
"$bin/wxsim" -latency_ms "$LATENCY_MS" >"$work/wxsim.out" 2>&1 &
pids+=("$!")
for _ in $(seq 1 200); do grep -q '^wxsim listening on' "$work/wxsim.out" && break; sleep 0.05; done
sim_port=$(awk -F: '/^wxsim listening on/ { print $NF }' "$work/wxsim.out")
[[ -n $sim_port ]] || { cat "$work/wxsim.out"; exit 1; }
sim="http://127.0.0.1:$sim_port"

# An immediate type for the posts (each is sent by the next firing) and a
# binding address for the scans (the simulator answers it 404 at once).
mariadb_sql "$db" -e "
  INSERT INTO message_type (sys_name,pasture_id,service_id,type_name,remind_type,template_id)
    VALUES ('farm',12,5,'soak',1,'TPL-SOAK');
  INSERT INTO sys_pasture_url (sys_name,pasture,url) VALUES ('farm','12','$sim/binding');"

port=$(mariadb_free_port)
bench_start_service "$port" "[db]
dsn = \"soak_bench:bench-soak@tcp(127.0.0.1:$MARIADB_PORT)/$db?parseTime=true&loc=Local\"
active = 10" "$sim" '[[api.tokens]]
token = "soak-bearer"
sys_names = ["farm"]'

total=$((DURATION * 60))
log "soak: $DURATION minutes of mixed traffic, the database frozen ${FREEZE_SECONDS}s every 5 minutes"
python3 "$ROOT/bench/soak/load.py" "http://127.0.0.1:$port" "$total" bench-token soak-bearer >"$work/load.out" 2>&1 &
load_pid=$!
pids+=("$load_pid")

# One sample a second; the database frozen at each 5th minute.
samples=${SAMPLES:-$work/samples}
: >"$samples"
frozen_at=-1
for second in $(seq 1 "$total"); do
  if ((second % 300 == 0)); then
    kill -STOP "$MARIADB_PID"
    frozen_at=$second
    log "minute $((second / 60)): the database frozen for ${FREEZE_SECONDS}s"
  fi
  if ((frozen_at >= 0 && second == frozen_at + FREEZE_SECONDS)); then
    kill -CONT "$MARIADB_PID"
    frozen_at=-1
  fi
  kill -0 "$service_pid" 2>/dev/null || { log "the service ended"; cat "$work/apiserver.out"; exit 1; }
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$service_pid/status")
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$service_pid/status")
  fds=$(find "/proc/$service_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  echo "$second $rss $threads $fds" >>"$samples"
  sleep 1
done
kill -CONT "$MARIADB_PID"
wait "$load_pid" || true

cat "$work/load.out"
awk -v warm=$((WARMUP * 60)) -v total="$total" '
  { if ($2 > rss) rss = $2; if ($3 > threads) threads = $3; if ($4 > fds) fds = $4 }
  $1 > warm && $1 <= warm + 300 { first += $2; nfirst++ }
  $1 > total - 300 { last += $2; nlast++ }
  END {
    printf "samples %d; RSS mean %.1f MB in minutes %d-%d, %.1f MB in the last 5\n",
      NR, first / nfirst / 1024, warm / 60, warm / 60 + 5, last / nlast / 1024;
    printf "peak RSS %.1f MB, peak threads %d, peak descriptors %d\n", rss / 1024, threads, fds;
    printf "ratio soak_rss_growth %.3f\n", (last / nlast) / (first / nfirst);
  }' "$samples"
echo "ERROR lines in the service's log: $(cat "$work"/apiserver.log.* | grep -c '\[ERROR\]' || true)"
