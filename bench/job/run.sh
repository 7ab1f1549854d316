#!/usr/bin/env bash
# One run of the reminder job over a large message table, against the
# platform simulator, on a private MariaDB (data in .data/mariadb-bench).
#
# The table: 100 message types of farm, pastures 1 to 100, service 1:
# types 1-10 immediate; 11-55 fixed-time on one weekday, tomorrow's; 56-100
# delayed by a year. 1,000,000 finished messages spread over all types, and
# 100,000 pending ones, 1,000 per type, so that 10,000 are due now (those of
# the immediate types), each for one recipient.
#
# Measured, in this order:
#  - the due selection alone through the mariadb client (the statement is
#    taken from apiserver/service/job.cpp at run time, so it is the one the
#    service sends);
#  - job_run_once: the service's QueryMsg alone (the statement plus reading
#    the rows into records), then one whole SendMessage, timed, with the
#    CPU time that the service, the server and the simulator spent on it;
#    the sends are counted at the simulator;
#  - the simulator's capacity for POST /cgi-bin/message/template/send with a
#    valid token, with wrk: 64 kept-alive connections (the reference of the
#    ratio); one kept-alive connection; one connection at a time with
#    "Connection: close", a new connection per request.
# No goal: this is a baseline.
#
#   bench/job/run.sh                 builds the release preset (build/release)
#   BUILD_DIR=dir bench/job/run.sh   builds a release tree in dir instead
#   DURATION=10 CONNECTIONS=64 THREADS=2 LOG_LEVEL=info KEEP_DATA=1
#   (KEEP_DATA=1 leaves the filled database in place after the run.)
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
source "$ROOT/bench/lib.sh"
source "$ROOT/scripts/lib/mariadb.sh"

DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-2}
LOG_LEVEL=${LOG_LEVEL:-info}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}

FINISHED=1000000
PENDING=100000
DUE=10000

ensure_packages "${PACKAGES[@]}"
cd "$ROOT"  # the build presets are found from here
bench_build wxsim job_run_once

# The due selection as the service sends it: the string literal
# kDueSelection of job.cpp, its pieces joined.
selection=$(sed -n '/kDueSelection\[\] =/,/;$/p' "$ROOT/apiserver/service/job.cpp" |
  sed -n 's/^[[:space:]]*"\(.*\)";\{0,1\}$/\1/p' | tr -d '\n')
if [[ $selection != "select m.* from message m join message_type mt"* ]]; then
  log "cannot read the due selection from apiserver/service/job.cpp (kDueSelection); got: $selection"
  exit 1
fi

work=$(mktemp -d -t wxnotice-bench-job.XXXXXX)
db=job_bench
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ -n $MARIADB_PID && -z ${KEEP_DATA:-} ]]; then
    mariadb_sql -e "DROP DATABASE IF EXISTS \`$db\`" || true
  fi
  mariadb_stop
  rm -rf "$work"
}
trap cleanup EXIT

millis() { date +%s%3N; }

mariadb_start bench
# The shared start-up sizes the server for a few rows; this table takes
# some hundred megabytes, which a deployed server would hold in memory.
mariadb_sql -e "SET GLOBAL innodb_buffer_pool_size = 1024 * 1024 * 1024;
  SET GLOBAL innodb_log_file_size = 512 * 1024 * 1024"
mariadb_create_db "$db" job_bench bench-job
mariadb_load_schema "$db"

log "filling: 100 types, $FINISHED finished and $PENDING pending messages"
fill_start=$(millis)
mariadb_sql "$db" >/dev/null <<SQL
INSERT INTO message_type (service_id, sys_name, pasture_id, type_name, remind_type, date_type,
                          cycle_type, delay_time, push_date, push_time, template_id, status)
SELECT 1, 'farm', seq, concat('type ', seq),
       CASE WHEN seq <= 10 THEN 1 WHEN seq <= 55 THEN 3 ELSE 2 END,
       IF(seq BETWEEN 11 AND 55, 2, 0),
       IF(seq > 55, 1, 0),
       IF(seq > 55, 525600, 0),
       IF(seq BETWEEN 11 AND 55, (weekday(now()) + 1) % 7 + 1, 0),
       '', concat('TPL', seq), 1
FROM seq_1_to_100;

-- Message n belongs to pasture (type) 1 + n % 100, so every type gets the
-- same share of both kinds.
INSERT INTO message (service_id, sys_name, pasture_id, msg_type_id, msg_content, target,
                     created_at, updated_at, status, push_count)
SELECT 1, 'farm', 1 + seq % 100, 1 + seq % 100,
       concat('{"data":{"first":{"value":"Cow ', seq, ': vaccination due","color":"#173177"},',
              '"remark":{"value":"Pen ', seq % 40, '","color":"#888888"}},',
              '"miniprogram":{"appid":"","pagepath":""},"template_id":"TPL', 1 + seq % 100, '"}'),
       concat('["oUser', seq, '"]'),
       now(3) - INTERVAL seq SECOND, now(3) - INTERVAL seq SECOND, 1, 1
FROM seq_1_to_$FINISHED;

INSERT INTO message (service_id, sys_name, pasture_id, msg_type_id, msg_content, target,
                     created_at, updated_at, status, push_count)
SELECT 1, 'farm', 1 + seq % 100, 1 + seq % 100,
       concat('{"data":{"first":{"value":"Cow ', seq, ': vaccination due","color":"#173177"},',
              '"remark":{"value":"Pen ', seq % 40, '","color":"#888888"}},',
              '"miniprogram":{"appid":"","pagepath":""},"template_id":"TPL', 1 + seq % 100, '"}'),
       concat('["oPending', seq, '"]'),
       now(3), now(3), 0, 0
FROM seq_1_to_$PENDING;
ANALYZE TABLE message, message_type;
SQL
fill_ms=$(($(millis) - fill_start))

# The selection alone, as the client times it (rows transferred
# included): the median of three.
for _ in 1 2 3; do
  mariadb_sql -vvv "$db" -e "$selection" | awk '/rows? in set/ { gsub(/[()]/, ""); print $1, $5 }'
done >"$work/selection.out"
selected=$(awk 'NR == 1 { print $1 }' "$work/selection.out")  # "Empty set": none
client_seconds=$(awk '{ print $2 }' "$work/selection.out" | sort -n | awk 'NR == 2')
if [[ $selected != "$DUE" ]]; then
  log "the selection returned $selected rows, not $DUE; did the day change during the fill?"
  exit 1
fi

# The simulator.
appid=wx0123456789abcdef
secret=0123456789abcdef0123456789abcdef
"$bin/wxsim" -appid "$appid" -secret "$secret" >"$work/wxsim.out" 2>&1 &
sim_pid=$!
pids+=("$sim_pid")
for _ in $(seq 1 200); do grep -q '^wxsim listening on' "$work/wxsim.out" && break; sleep 0.05; done
sim_port=$(awk -F: '/^wxsim listening on/ { print $NF }' "$work/wxsim.out")
[[ -n $sim_port ]] || { cat "$work/wxsim.out"; exit 1; }
sim="http://127.0.0.1:$sim_port"
send_path=/cgi-bin/message/template/send

# One run of the job.
cat >"$work/conf.toml" <<CONF
[db]
dsn = "job_bench:bench-job@tcp(127.0.0.1:$MARIADB_PORT)/$db?parseTime=true&loc=Local"
active = 4
idle = 4
idle_timeout = 3600

[log]
level = "$LOG_LEVEL"
file = "$work/job.log"
stdout = false

[wx]
appid = "$appid"
secret = "$secret"
api_base = "$sim"
mp_base = "$sim"
CONF
log "one run of the job: $DUE due messages, the simulator on $sim_port"
db_cpu_start=$(cpu_ms "$MARIADB_PID")
sim_cpu_start=$(cpu_ms "$sim_pid")
TMPDIR="$work" "$bin/job_run_once" "$work/conf.toml" >"$work/run.out"
db_cpu=$(($(cpu_ms "$MARIADB_PID") - db_cpu_start))
sim_cpu=$(($(cpu_ms "$sim_pid") - sim_cpu_start))
read -r query_ms query_rows < <(awk '$1 == "selection_ms" { print $2, $4 }' "$work/run.out")
read -r run_ms run_cpu < <(awk '$1 == "run_ms" { print $2, $4 }' "$work/run.out")
# Every recorded request has one member "seq"; inside the recorded bodies,
# which are JSON texts, a quote is escaped.
sends=$(curl -sf "$sim/_sim/requests?path=$send_path" | grep -o '"seq":' | wc -l)
# The pending messages come after the finished ones.
finished=$(mariadb_sql -N "$db" -e "SELECT count(*) FROM message WHERE id > $FINISHED AND status = 1")
log_mb=$(du -cm "$work"/job.log.* | awk 'END { print $1 }')
curl -sf -X POST "$sim/_sim/reset" >/dev/null

# The simulator's capacity for the same call.
token=$(curl -sf "$sim/cgi-bin/token?grant_type=client_credential&appid=$appid&secret=$secret" |
  sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')
[[ -n $token ]] || { log "the simulator handed out no access token"; exit 1; }
cat >"$work/send.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"data":{"first":{"color":"#173177","value":"Cow 1: vaccination due"},'
  .. '"remark":{"color":"#888888","value":"Pen 1"}},"miniprogram":{"appid":"","pagepath":""},'
  .. '"template_id":"TPL1","touser":"oPending1"}'
LUA
capacity() {  # connections file [extra wrk arguments]
  local connections=$1 out=$2 threads=$THREADS
  shift 2
  ((connections < threads)) && threads=$connections
  wrk -t"$threads" -c"$connections" -d"${DURATION}s" -s "$work/send.lua" "$@" \
    "$sim$send_path?access_token=$token" >"$out"
  curl -sf -X POST "$sim/_sim/reset" >/dev/null
  if grep -q -E 'Socket errors|Non-2xx' "$out"; then
    log "wrk reported errors:"
    grep -E 'Socket errors|Non-2xx' "$out" >&2
  fi
  requests_per_second "$out"
}
log "wrk: simulator, $CONNECTIONS connections, ${DURATION}s"
capacity_many=$(capacity "$CONNECTIONS" "$work/many.wrk")
log "wrk: simulator, 1 connection, ${DURATION}s"
capacity_one=$(capacity 1 "$work/one.wrk")
log "wrk: simulator, 1 connection at a time, a new one per request, ${DURATION}s"
capacity_fresh=$(capacity 1 "$work/fresh.wrk" -H "Connection: close")

awk -v fill="$fill_ms" -v sel="$client_seconds" -v rows="$selected" -v q="$query_ms" -v qrows="$query_rows" \
  -v run="$run_ms" -v sends="$sends" -v due="$DUE" -v fin="$finished" -v logmb="$log_mb" \
  -v many="$capacity_many" -v one="$capacity_one" -v fresh="$capacity_fresh" -v c="$CONNECTIONS" \
  -v run_cpu="$run_cpu" -v db_cpu="$db_cpu" -v sim_cpu="$sim_cpu" 'BEGIN {
  rate = sends / (run / 1000);
  printf "fill      1.1M messages        %10.1f s\n", fill / 1000;
  printf "selection mariadb client       %10.1f ms   (%d rows)\n", sel * 1000, rows;
  printf "selection QueryMsg             %10.1f ms   (%d rows read into records)\n", q, qrows;
  printf "run       SendMessage          %10.1f ms   (%d sends of %d due, %d finished; log %d MB)\n", run, sends, due, fin, logmb;
  printf "run       sends/s              %10.0f\n", rate;
  printf "run       CPU per send         %10.3f ms   (service %.3f, database %.3f with both selections, simulator %.3f)\n",
    (run_cpu + db_cpu + sim_cpu) / sends, run_cpu / sends, db_cpu / sends, sim_cpu / sends;
  printf "simulator capacity/s           %10.0f   (%d kept-alive connections)\n", many, c;
  printf "ratio     sends/capacity       %10.3f\n", rate / many;
  printf "simulator one connection/s     %10.0f   (kept alive; sends/this %.3f)\n", one, rate / one;
  printf "simulator new connections/s    %10.0f   (one per request; sends/this %.3f)\n", fresh, rate / fresh;
}'
