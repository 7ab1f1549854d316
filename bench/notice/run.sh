#!/usr/bin/env bash
# POST /notice/message against the database's own rate for the same work,
# in one run on one private MariaDB (data in .data/mariadb-bench). Each of
# ROUNDS rounds measures, for DURATION seconds each:
#  1. notice_db_rate: 64 clients, a connection each, repeating the
#     statements of one post: the type lookup, then the insert of the
#     message row, each in autocommit, statements prepared once;
#  2. the same, preparing every statement for each use, as the service's
#     data layer does;
#  3. the service (release build, active = idle = 64 connections), driven
#     by wrk with 64 connections, every request posting the same message.
# Rounds alternate the phases so that a busy spell of a shared machine does
# not fall on one side only. Prints the median rates, the ratio
# service/database, the service's p99 latency, and per post the CPU time of
# the server and of the service and the server's commands (begin, commit,
# statement close, execute, prepare) counted by SHOW GLOBAL STATUS.
#
# The service logs at LOG_LEVEL (default info, as deployed) into a file in
# the work folder, not on standard output, so a terminal or pipe does not
# throttle it. Its official-account settings point at a closed loopback
# port: nothing leaves the machine, and the message type is a delayed one
# with a year's delay, so the scheduler's firings send nothing.
#
#   bench/notice/run.sh                 builds the release preset (build/release)
#   BUILD_DIR=dir bench/notice/run.sh   builds a release tree in dir instead
#   DURATION=10 ROUNDS=3 CONNECTIONS=64 THREADS=2 LOG_LEVEL=info
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
source "$ROOT/bench/lib.sh"
source "$ROOT/scripts/lib/mariadb.sh"

DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-3}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-2}
LOG_LEVEL=${LOG_LEVEL:-info}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}

ensure_packages "${PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
cd "$ROOT"  # the build presets are found from here
bench_build apiserver notice_db_rate

work=$(mktemp -d -t wxnotice-bench-notice.XXXXXX)
pids=()
cleanup() {
  bench_stop_pids
  mariadb_stop
  rm -rf "$work"
}
trap cleanup EXIT

# The database, its tables and 100 message types of farm/12, services 1
# to 100; the posts use service 1.
mariadb_start bench
# The shared start-up sizes the server for a few rows; the rounds store
# some hundred thousand, which a deployed server would hold in memory.
mariadb_sql -e "SET GLOBAL innodb_buffer_pool_size = 1024 * 1024 * 1024;
  SET GLOBAL innodb_log_file_size = 512 * 1024 * 1024"
db=notice_bench
db_user=notice_bench
db_password=bench-notice
mariadb_create_db "$db" "$db_user" "$db_password"
mariadb_load_schema "$db"
mariadb_sql "$db" <<SQL
INSERT INTO message_type (service_id, sys_name, pasture_id, type_name, remind_type, cycle_type,
                          delay_time, template_id, status)
SELECT seq, 'farm', 12, concat('type ', seq), 2, 1, 525600, concat('TPL', seq), 1
FROM seq_1_to_100;
SQL

# The service.
port=$(mariadb_free_port)
bench_start_service "$port" "[db]
dsn = \"$db_user:$db_password@tcp(127.0.0.1:$MARIADB_PORT)/$db?parseTime=true&loc=Local\"
active = 64
idle = 64
idle_timeout = 3600"

# One post to check the answer; its stored row gives the database client
# the very texts the service writes.
body='{"msg_type_id":1,"service_id":1,"sys_name":"farm","pasture_id":12,'
body+='"miniprogram":{"appid":"wx3b5d7f9a1c2e4f60","pagepath":"pages/cow/detail?id=1024"},'
body+='"target":["oUser1","oUser2"],"keys":["first","keyword1","keyword2","remark"],'
body+='"content":[{"value":"Cow 1024: vaccination due","color":"#173177"},'
body+='{"value":"Pen 3","color":"#173177"},{"value":"2026-01-05 09:00","color":"#173177"},'
body+='{"value":"Please confirm in the herd system","color":"#888888"}]}'
answer=$(curl -s -H 'Content-Type: application/json' -d "$body" "http://127.0.0.1:$port/notice/message")
id=$(sed -n 's/^{"success":true,"code":200,"message":"ok","data":{"id":\([0-9]*\)}}$/\1/p' <<<"$answer")
[[ -n $id ]] || { log "unexpected answer: $answer"; exit 1; }
content=$(mariadb_sql -N -r "$db" -e "SELECT msg_content FROM message WHERE id=$id")
target=$(mariadb_sql -N -r "$db" -e "SELECT target FROM message WHERE id=$id")

db_rate() {
  "$bin/notice_db_rate" -port "$MARIADB_PORT" -user "$db_user" -password "$db_password" -db "$db" \
    -threads "$CONNECTIONS" -seconds "$DURATION" -sys_name farm -pasture_id 12 -service_id 1 \
    -msg_type_id 1 -content "$content" -target "$target" "$@"
}
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = [[$body]]
LUA
service_wrk() {
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency -s "$work/post.lua" \
    "http://127.0.0.1:$port/notice/message"
}

# The server's command counters, in the order SHOW STATUS lists them.
counters() {
  mariadb_sql -N -e "SHOW GLOBAL STATUS WHERE Variable_name IN
    ('Com_begin', 'Com_commit', 'Com_stmt_close', 'Com_stmt_execute', 'Com_stmt_prepare')" |
    awk '{ printf "%s ", $2 }'
}
stored() { mariadb_sql -N "$db" -e "SELECT count(*) FROM message"; }

# measure PHASE ROUND COMMAND...: runs the command (its output in
# $work/PHASE.ROUND) and appends to $work/phases one line: phase, round,
# posts/s, posts stored, CPU ms of the server and of the service, and the
# five counters' increase.
measure() {
  local phase=$1 round=$2 out="$work/$1.$2"
  shift 2
  local rows_start counters_start db_cpu_start service_cpu_start rate
  rows_start=$(stored)
  counters_start=$(counters)
  db_cpu_start=$(cpu_ms "$MARIADB_PID")
  service_cpu_start=$(cpu_ms "$service_pid")
  "$@" >"$out"
  local db_cpu=$(($(cpu_ms "$MARIADB_PID") - db_cpu_start))
  local service_cpu=$(($(cpu_ms "$service_pid") - service_cpu_start))
  local posts=$(($(stored) - rows_start))
  if [[ $phase == service ]]; then rate=$(requests_per_second "$out"); else rate=$(awk '{ print $6 }' "$out"); fi
  echo "$phase $round $rate $posts $db_cpu $service_cpu $counters_start $(counters)" |
    awk '{ printf "%s %s %s %s %s %s", $1, $2, $3, $4, $5, $6; for (i = 7; i <= 11; i++) printf " %d", $(i + 5) - $i; print "" }' \
      >>"$work/phases"
}

# Rounds alternate the phases, so that a slow spell of a shared machine
# does not fall on one side only; the medians are compared.
for round in $(seq 1 "$ROUNDS"); do
  log "round $round of $ROUNDS: database, $CONNECTIONS clients, ${DURATION}s, statements prepared once"
  measure database "$round" db_rate
  log "round $round of $ROUNDS: database, statements prepared for each use"
  measure database_each "$round" db_rate -prepare_each
  log "round $round of $ROUNDS: service, wrk with $CONNECTIONS connections, ${DURATION}s (log level $LOG_LEVEL, to a file)"
  measure service "$round" service_wrk
  p99_ms "$work/service.$round" >>"$work/p99"
  echo >>"$work/p99"
  grep -h -E 'Socket errors|Non-2xx' "$work/service.$round" >>"$work/errors" || true
done

median() { sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
rates() { awk -v p="$1" '$1 == p { print $3 }' "$work/phases"; }
db_rps=$(rates database | median)
db_each_rps=$(rates database_each | median)
service_rps=$(rates service | median)
service_p99=$(median <"$work/p99")
peak_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$service_pid/status")

awk -v d="$db_rps" -v e="$db_each_rps" -v s="$service_rps" -v p="$service_p99" -v kb="$peak_kb" \
  -v rounds="$ROUNDS" '
  { rate[$1] = rate[$1] sprintf(" %.0f", $3); posts[$1] += $4; dbcpu[$1] += $5; svccpu[$1] += $6;
    for (i = 7; i <= 11; i++) count[$1, i] += $i }
  END {
    ratio = s / d;
    printf "posts/s, median of %d rounds:\n", rounds;
    printf "  database  %8.0f   (statements prepared once; rounds:%s)\n", d, rate["database"];
    printf "  database  %8.0f   (prepared for each use; rounds:%s)\n", e, rate["database_each"];
    printf "  service   %8.0f   (rounds:%s)\n", s, rate["service"];
    printf "service/database %.2f   (goal >= 1.0: %s; moonshot >= 2.0: %s)\n", ratio,
           ratio >= 1 ? "met" : "missed", ratio >= 2 ? "met" : "missed";
    printf "service p99 latency %.2f ms (median; goal <= 20 ms: %s), peak RSS %.1f MB (goal <= 50 MB: %s)\n",
           p, p <= 20 ? "met" : "missed", kb / 1024, kb / 1024 <= 50 ? "met" : "missed";
    printf "ratio notice_post_vs_db %.3f\n", ratio;
    printf "ratio notice_p99_vs_20ms %.3f\n", p / 20;
    printf "ratio notice_rss_vs_50mb %.3f\n", kb / 1024 / 50;
    printf "per post, all rounds:  server CPU  service CPU   begin commit close execute prepare\n";
    split("database database_each service", phases, " ");
    for (n = 1; n <= 3; n++) {
      ph = phases[n];
      printf "  %-14s %10.3f ms %9.3f ms", ph, dbcpu[ph] / posts[ph], svccpu[ph] / posts[ph];
      for (i = 7; i <= 11; i++) printf " %6.2f", count[ph, i] / posts[ph];
      print "";
    }
  }' "$work/phases"
[[ ! -s $work/errors ]] || { echo "wrk reported:"; cat "$work/errors"; }
