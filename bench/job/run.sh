#!/usr/bin/env bash
# The reminder job over a large message table, against the platform
# simulator with a platform-like latency, on a private MariaDB (data in
# .data/mariadb-bench).
#
# The table: 100 message types of farm, pastures 1 to 100, service 1:
# types 1-10 immediate; 11-55 fixed-time on one weekday, tomorrow's; 56-100
# delayed by a year. 1,000,000 finished messages spread over all types, and
# 100,000 pending ones, 1,000 per type, so that 10,000 are due now (those of
# the immediate types), each for one recipient.
#
# Measured, in this order:
#  - the due selection (a plain SELECT) against the claim (the conditional
#    UPDATE, then the SELECT of the claimed rows), both through the mariadb
#    client, median of three; the statements are those job_run_once
#    --print-sql prints;
#    "ratio job_claim_vs_select" is select time / claim time;
#  - one whole run of one instance (job_run_once) with the simulator
#    answering every call after LATENCY_MS (default 100) and the default
#    [job] concurrency of 32: its time against the bound
#    due x latency / concurrency; "ratio job_run_vs_bound" is bound / time
#    (goal >= 0.8);
#  - the same 10,000 messages pending again, three instances firing at
#    once: the duplicates the simulator saw (goal 0) and each instance's
#    share of the sends.
#
#   bench/job/run.sh                 builds the release preset (build/release)
#   BUILD_DIR=dir bench/job/run.sh   builds a release tree in dir instead
#   LATENCY_MS=100 CONCURRENCY=32 LOG_LEVEL=info KEEP_DATA=1
#   (KEEP_DATA=1 leaves the filled database in place after the run.)
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
source "$ROOT/bench/lib.sh"
source "$ROOT/scripts/lib/mariadb.sh"

LATENCY_MS=${LATENCY_MS:-100}
CONCURRENCY=${CONCURRENCY:-32}
LOG_LEVEL=${LOG_LEVEL:-info}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}

FINISHED=1000000
PENDING=100000
DUE=10000

ensure_packages "${PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
cd "$ROOT"  # the build presets are found from here
bench_build wxsim job_run_once

# The due rules as the service sends them.
"$bin/job_run_once" --print-sql >"${TMPDIR:-/tmp}/wxnotice-job-sql.$$"
statement() { awk -F'\t' -v name="$1" '$1 == name { print $2 }' "${TMPDIR:-/tmp}/wxnotice-job-sql.$$"; }
due_join=$(statement join)
due_where=$(statement where)
claim_sql=$(bench_claim_sql "${TMPDIR:-/tmp}/wxnotice-job-sql.$$" 'bench#1')
rm -f "${TMPDIR:-/tmp}/wxnotice-job-sql.$$"
select_sql="select m.* from$due_join$due_where"

work=$(mktemp -d -t wxnotice-bench-job.XXXXXX)
db=job_bench
pids=()
cleanup() {
  bench_stop_pids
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
-- What the migration fills for pending rows and the runs keep up to date.
UPDATE message SET next_check_at = message_next_check(sys_name, pasture_id, service_id, created_at,
                                                      updated_at, push_count, now(3))
 WHERE status = 0;
ANALYZE TABLE message, message_type;
SQL
fill_ms=$(($(millis) - fill_start))

# The client's time of the statements given, in seconds.
client_seconds() {
  mariadb_sql -vvv "$db" -e "$1" | awk '/rows? (in set|affected)|Query OK/ { gsub(/[()]/, ""); for (i = 1; i <= NF; i++) if ($i ~ /^[0-9.]+$/ && $(i+1) == "sec") s += $i } END { print s + 0 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
unclaim() { mariadb_sql "$db" -e "UPDATE message SET claimed_by = NULL, claim_expires_at = NULL WHERE claimed_by IS NOT NULL"; }

log "the due selection and the claim, median of three"
for _ in 1 2 3; do client_seconds "$select_sql"; done | median >"$work/select.s"
for _ in 1 2 3; do
  a=$(client_seconds "$claim_sql")
  b=$(client_seconds "select * from message where claimed_by='bench#1'")
  awk -v a="$a" -v b="$b" 'BEGIN { print a + b }'
  unclaim
done | median >"$work/claim.s"
selected=$(mariadb_sql -N "$db" -e "SELECT count(*) FROM (${select_sql}) d")
if [[ $selected != "$DUE" ]]; then
  log "the selection returned $selected rows, not $DUE; did the day change during the fill?"
  exit 1
fi

# The simulator, answering after the platform's latency.
appid=wx0123456789abcdef
secret=0123456789abcdef0123456789abcdef
"$bin/wxsim" -appid "$appid" -secret "$secret" -latency_ms "$LATENCY_MS" >"$work/wxsim.out" 2>&1 &
sim_pid=$!
pids+=("$sim_pid")
for _ in $(seq 1 200); do grep -q '^wxsim listening on' "$work/wxsim.out" && break; sleep 0.05; done
sim_port=$(awk -F: '/^wxsim listening on/ { print $NF }' "$work/wxsim.out")
[[ -n $sim_port ]] || { cat "$work/wxsim.out"; exit 1; }
sim="http://127.0.0.1:$sim_port"

conf() {  # instance
  cat <<CONF
[db]
dsn = "job_bench:bench-job@tcp(127.0.0.1:$MARIADB_PORT)/$db?parseTime=true&loc=Local"
active = 40
idle = 40
idle_timeout = 3600

[log]
level = "$LOG_LEVEL"
file = "$work/job-$1.log"
stdout = false

[wx]
appid = "$appid"
secret = "$secret"
api_base = "$sim"
mp_base = "$sim"

[job]
instance_id = "bench-$1"
concurrency = $CONCURRENCY
CONF
}
# Each delivery has one "seq"; each body delivered to one user more than
# once is one entry with "seqs" in the duplicates report.
# (grep finds nothing in an empty report: not a failure here.)
deliveries() { curl -sf "$sim/_sim/deliveries" | { grep -o '"seq":' || true; } | wc -l; }
repeats() { curl -sf "$sim/_sim/duplicates" | { grep -o '"seqs":' || true; } | wc -l; }

log "one instance: $DUE due messages, latency ${LATENCY_MS} ms, concurrency $CONCURRENCY"
conf 1 >"$work/conf-1.toml"
db_cpu_start=$(cpu_ms "$MARIADB_PID")
TMPDIR="$work" "$bin/job_run_once" "$work/conf-1.toml" --run-only >"$work/run-1.out"
db_cpu=$(($(cpu_ms "$MARIADB_PID") - db_cpu_start))
read -r run_ms run_cpu < <(awk '$1 == "run_ms" { print $2, $4 }' "$work/run-1.out")
sends_one=$(deliveries)
finished=$(mariadb_sql -N "$db" -e "SELECT count(*) FROM message WHERE id > $FINISHED AND status = 1")

log "three instances at once on the same $DUE messages, pending again"
mariadb_sql "$db" -e "UPDATE message SET status = 0 WHERE id > $FINISHED; TRUNCATE TABLE delivery"
curl -sf -X POST "$sim/_sim/reset" >/dev/null
three_start=$(date +%s%3N)
run_pids=()
for i in 2 3 4; do
  conf "$i" >"$work/conf-$i.toml"
  TMPDIR="$work" "$bin/job_run_once" "$work/conf-$i.toml" --run-only >"$work/run-$i.out" &
  run_pids+=($!)
done
failed=0
for pid in "${run_pids[@]}"; do wait "$pid" || failed=$((failed + 1)); done
if ((failed > 0)); then
  log "$failed of the three instances failed:"
  cat "$work"/run-[234].out >&2
  tail -n 5 "$work"/job-[234].log.* >&2 || true
  exit 1
fi
three_ms=$(($(date +%s%3N) - three_start))
sends_three=$(deliveries)
dups=$(repeats)
shares=""
for i in 2 3 4; do
  shares+=" $(cat "$work"/job-$i.log.* | { grep -c 'send msg success' || true; })"
done

awk -v fill="$fill_ms" -v sel="$(cat "$work/select.s")" -v claim="$(cat "$work/claim.s")" -v rows="$selected" \
  -v run="$run_ms" -v run_cpu="$run_cpu" -v db_cpu="$db_cpu" -v sends="$sends_one" -v due="$DUE" -v fin="$finished" \
  -v lat="$LATENCY_MS" -v c="$CONCURRENCY" -v three="$three_ms" -v sends3="$sends_three" -v dups="$dups" \
  -v shares="$shares" 'BEGIN {
  bound = due * lat / c;
  printf "fill      1.1M messages          %10.1f s\n", fill / 1000;
  printf "select    due selection          %10.1f ms   (%d rows)\n", sel * 1000, rows;
  printf "claim     update + select        %10.1f ms\n", claim * 1000;
  printf "run       one instance           %10.1f ms   (%d delivered of %d due, %d finished; bound %.0f ms)\n", run, sends, due, fin, bound;
  printf "run       CPU per send           %10.3f ms   (service %.3f, database %.3f)\n", (run_cpu + db_cpu) / sends, run_cpu / sends, db_cpu / sends;
  printf "three     instances at once      %10.1f ms   (%d delivered; shares%s; delivered again %d)\n", three, sends3, shares, dups;
  printf "ratio job_claim_vs_select %.3f\n", sel / claim;
  printf "ratio job_run_vs_bound %.3f\n", bound / run;
  printf "ratio job_duplicates %d\n", dups;
}'
