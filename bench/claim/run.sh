#!/usr/bin/env bash
# A run's claim as the pending messages grow and the due ones do not, on a
# private MariaDB (data in .data/mariadb-bench; do not run beside another
# benchmark).
#
# The table: an immediate type with 1,000 due messages, and a type delayed
# by a year whose pending messages grow from the first size to the last
# (default 100,000, 1,000,000 and 10,000,000), their next check filled as
# the migration fills it. At each size, median of three:
#  - the claim of a run: moving early rows on, the conditional UPDATE and
#    the SELECT of the claimed rows, with the statements the service sends
#    (job_run_once --print-sql);
#  - the claim as it was before the next check (one UPDATE over message and
#    message_type that evaluates the rules on every pending row), up to
#    LEGACY_MAX pending rows (default 1,000,000).
# "ratio claim_growth_10m" is the claim's time at the last size over its
# time at the first (goal <= 2).
#
# Then, at the last size, the p99 latency of POST /notice/message under wrk
# (64 connections, DURATION seconds) with and without claims running one
# after another the whole time; "ratio notice_p99_during_claim" is the
# first over the second (goal <= 1.5).
#
#   bench/claim/run.sh          SIZES="100000 1000000" DURATION=10 KEEP_DATA=1
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
source "$ROOT/bench/lib.sh"
source "$ROOT/scripts/lib/mariadb.sh"

SIZES=${SIZES:-"100000 1000000 10000000"}
LEGACY_MAX=${LEGACY_MAX:-1000000}
DURATION=${DURATION:-10}
LOG_LEVEL=${LOG_LEVEL:-info}
DUE=1000
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}

ensure_packages "${PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
cd "$ROOT"
bench_build apiserver job_run_once

work=$(mktemp -d -t wxnotice-bench-claim.XXXXXX)
db=claim_bench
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

"$bin/job_run_once" --print-sql >"$work/statements"
statement() { awk -F'\t' -v name="$1" '$1 == name { print $2 }' "$work/statements"; }
claim_sql=$(bench_claim_sql "$work/statements" 'bench#1')
advance_sql=$(statement advance)
advance_sql=${advance_sql/"limit ?"/"limit 1000"}
legacy_sql="update message m join message_type mt on m.sys_name=mt.sys_name and m.pasture_id=mt.pasture_id"
legacy_sql+=" and m.service_id=mt.service_id set m.claimed_by='bench#1', m.claim_expires_at=now(3) + interval 300 second"
legacy_sql+=" where m.status=0 and (m.claim_expires_at is null or m.claim_expires_at<=now(3)) and$(statement rule)"

mariadb_start bench
mariadb_sql -e "SET GLOBAL innodb_buffer_pool_size = 2048 * 1024 * 1024;
  SET GLOBAL innodb_log_file_size = 512 * 1024 * 1024"
mariadb_create_db "$db" claim_bench bench-claim
mariadb_load_schema "$db"
mariadb_sql "$db" <<SQL
INSERT INTO message_type (service_id, sys_name, pasture_id, type_name, remind_type, cycle_type, delay_time, template_id)
VALUES (1, 'farm', 1, 'at once', 1, 0, 0, 'TPL1'), (1, 'farm', 2, 'in a year', 2, 1, 525600, 'TPL2');
INSERT INTO message (service_id, sys_name, pasture_id, msg_content, target)
SELECT 1, 'farm', 1, '{"data":{},"miniprogram":{"appid":"","pagepath":""},"template_id":"TPL1"}', concat('["oDue', seq, '"]')
FROM seq_1_to_$DUE;
SQL

millis() { date +%s%3N; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
unclaim() { mariadb_sql "$db" -e "UPDATE message SET claimed_by = NULL, claim_expires_at = NULL WHERE claimed_by IS NOT NULL"; }
# The milliseconds of the statements given, one client session.
timed() {
  local start
  start=$(millis)
  mariadb_sql "$db" -e "$1" >/dev/null
  echo $(($(millis) - start))
}
claim_ms() {
  timed "$advance_sql; $claim_sql; SELECT * FROM message WHERE claimed_by = 'bench#1'"
}

pending=0
results=()
for size in $SIZES; do
  log "pending messages: $pending -> $size"
  while ((pending < size)); do
    step=$((size - pending > 1000000 ? 1000000 : size - pending))
    mariadb_sql "$db" -e "INSERT INTO message (service_id, sys_name, pasture_id, msg_content, target, created_at, updated_at, next_check_at)
      SELECT 1, 'farm', 2, '{\"data\":{},\"miniprogram\":{\"appid\":\"\",\"pagepath\":\"\"},\"template_id\":\"TPL2\"}',
             concat('[\"oLater', seq, '\"]'), now(3), now(3), now(3) + INTERVAL 525600 MINUTE
      FROM seq_1_to_$step"
    pending=$((pending + step))
  done
  mariadb_sql "$db" -e "ANALYZE TABLE message" >/dev/null
  claim=$(for _ in 1 2 3; do claim_ms; unclaim; done | median)
  legacy=-
  if ((size <= LEGACY_MAX)); then
    legacy=$(for _ in 1 2 3; do timed "$legacy_sql; SELECT * FROM message WHERE claimed_by = 'bench#1'"; unclaim; done | median)
  fi
  claimed=$(mariadb_sql -N "$db" -e "$claim_sql; SELECT count(*) FROM message WHERE claimed_by = 'bench#1'")
  unclaim
  [[ $claimed == "$DUE" ]] || { log "claimed $claimed, not $DUE"; exit 1; }
  results+=("$size $claim $legacy")
done

log "POST /notice/message with and without claims running, ${DURATION}s each"
port=$(mariadb_free_port)
bench_start_service "$port" "[db]
dsn = \"claim_bench:bench-claim@tcp(127.0.0.1:$MARIADB_PORT)/$db?parseTime=true&loc=Local\"
active = 64
idle = 64"
body='{"msg_type_id":1,"service_id":1,"sys_name":"farm","pasture_id":2,"miniprogram":{"appid":"","pagepath":""},'
body+='"target":["oUser1"],"keys":["first"],"content":[{"value":"Cow 1024","color":"#173177"}]}'
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = [[$body]]
LUA
post_wrk() {
  wrk -t2 -c64 -d"${DURATION}s" --latency -s "$work/post.lua" "http://127.0.0.1:$port/notice/message" >"$work/$1.wrk"
}
post_wrk quiet
(
  end=$(($(millis) + DURATION * 1000 + 500))
  while (($(millis) < end)); do mariadb_sql "$db" -e "$advance_sql; $claim_sql" >/dev/null; unclaim; done
) &
claims_pid=$!
pids+=("$claims_pid")
post_wrk claiming
wait "$claims_pid" || true

first=${results[0]}
last=${results[-1]}
printf '%12s %12s %14s\n' pending "claim ms" "before ms"
for r in "${results[@]}"; do printf '%12s %12s %14s\n' $r; done
awk -v first="${first#* }" -v last="${last#* }" -v quiet="$(p99_ms "$work/quiet.wrk")" \
  -v claiming="$(p99_ms "$work/claiming.wrk")" 'BEGIN {
  split(first, f, " "); split(last, l, " ");
  printf "post p99 without claims %8.2f ms\n", quiet;
  printf "post p99 during claims  %8.2f ms\n", claiming;
  printf "ratio claim_growth_10m %.3f\n", l[1] / (f[1] > 0 ? f[1] : 1);
  printf "ratio notice_p99_during_claim %.3f\n", claiming / quiet;
}'
