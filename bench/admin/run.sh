#!/usr/bin/env bash
# The operators' search by recipient over a large message table, on a
# private MariaDB (data in .data/mariadb-bench).
#
# The table: 1,000,000 messages of one type, each for one to three of
# 20,000 recipients (about 100 messages each), filled with INSERT ... SELECT
# so that the recipient index is filled by its trigger as for posted ones.
# Measured through the running service, signed in with curl:
#  - GET /admin/api/messages?recipient=R for ROUNDS different recipients
#    that exist (no system or time filter), and the page
#    /admin/messages?recipient=R: the median answer time of each;
#    "ratio admin_recipient_search_vs_50ms" is the JSON median / 50 ms
#    (goal <= 1);
#  - the page query alone through the mariadb client, median over the
#    same recipients: the database's share;
#  - for reference, the search as it was before the index (json_contains
#    over every message) through the mariadb client, once.
#
#   bench/admin/run.sh                 builds the release preset (build/release)
#   BUILD_DIR=dir bench/admin/run.sh   builds a release tree in dir instead
#   BIN=build/ci/bin bench/admin/run.sh  uses an apiserver already built there
#   ROUNDS=21 MESSAGES=1000000 LOG_LEVEL=info KEEP_DATA=1
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
source "$ROOT/bench/lib.sh"
source "$ROOT/scripts/lib/mariadb.sh"

MESSAGES=${MESSAGES:-1000000}
RECIPIENTS=20000
ROUNDS=${ROUNDS:-21}
LOG_LEVEL=${LOG_LEVEL:-info}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}

ensure_packages "${PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
cd "$ROOT"
# The time is the database's much more than the service's: a tree already
# built (even a sanitized one) tells the same.
if [[ -n ${BIN:-} ]]; then
  bin=$(cd "$BIN" && pwd)
else
  bench_build apiserver
fi

work=$(mktemp -d -t wxnotice-bench-admin.XXXXXX)
db=admin_bench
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
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

mariadb_start bench
mariadb_sql -e "SET GLOBAL innodb_buffer_pool_size = 1024 * 1024 * 1024;
  SET GLOBAL innodb_log_file_size = 512 * 1024 * 1024"
mariadb_create_db "$db" admin_bench bench-admin
mariadb_load_schema "$db"

log "filling: $MESSAGES messages for $RECIPIENTS recipients"
fill_start=$(millis)
mariadb_sql "$db" >/dev/null <<SQL
INSERT INTO message_type (service_id, sys_name, pasture_id, type_name, remind_type, template_id)
VALUES (1, 'farm', 1, 'vaccination', 1, 'TPL1');
-- Message n goes to oUser(n % R), and every third also to two more.
INSERT INTO message (service_id, sys_name, pasture_id, msg_type_id, msg_content, target,
                     created_at, updated_at, status, push_count)
SELECT 1, 'farm', 1, 1,
       concat('{"data":{"first":{"value":"Cow ', seq, ': vaccination due","color":"#173177"}},',
              '"miniprogram":{"appid":"","pagepath":""},"template_id":"TPL1"}'),
       IF(seq % 3 = 0,
          concat('["oUser', seq % $RECIPIENTS, '","oUser', (seq + 7) % $RECIPIENTS, '","oUser', (seq + 13) % $RECIPIENTS, '"]'),
          concat('["oUser', seq % $RECIPIENTS, '"]')),
       now(3) - INTERVAL seq SECOND, now(3) - INTERVAL seq SECOND, 1, 1
FROM seq_1_to_$MESSAGES;
ANALYZE TABLE message, message_recipient;
SQL
fill_ms=$(($(millis) - fill_start))
indexed=$(mariadb_sql -N "$db" -e "SELECT count(*) FROM message_recipient")
log "filled in $fill_ms ms; $indexed recipient rows"

port=$(mariadb_free_port)
token=bench-admin-token-$RANDOM$RANDOM
bench_start_service "$port" "[db]
dsn = \"admin_bench:bench-admin@tcp(127.0.0.1:$MARIADB_PORT)/$db?parseTime=true&loc=Local\"
active = 8
idle = 8

[admin]
token = \"$token\""
base="http://127.0.0.1:$port"
curl -sf -c "$work/jar" -o /dev/null -d "token=$token" "$base/admin/login"

# ROUNDS recipients spread over the range; each asked once, after one
# warm-up request that is not counted.
search() {  # path prefix, output file
  local i r
  curl -sf -b "$work/jar" -o /dev/null "$base$1oUser1"
  for ((i = 0; i < ROUNDS; i++)); do
    r=$((1 + i * (RECIPIENTS - 1) / ROUNDS))
    curl -sf -b "$work/jar" -o "$work/answer" -w '%{time_total}\n' "$base$1oUser$r"
  done | awk '{ printf "%.2f\n", $1 * 1000 }' >"$2"
}
search "/admin/api/messages?recipient=" "$work/api.ms"
search "/admin/messages?recipient=" "$work/page.ms"
rows=$(curl -sf -b "$work/jar" "$base/admin/api/messages?recipient=oUser5000" | grep -o '"id":' | wc -l)
api_ms=$(median <"$work/api.ms")
page_ms=$(median <"$work/page.ms")

# The page query alone, as the service sends it for a recipient, through
# the client: the database's share of the answer time.
client_ms() {
  mariadb_sql -vvv "$db" -e "$1" | awk '/rows? in set|Empty set/ { gsub(/[()]/, ""); for (i = 1; i <= NF; i++) if ($(i+1) == "sec") print $i * 1000 }' | tail -n 1
}
for ((i = 0; i < ROUNDS; i++)); do
  r=$((1 + i * (RECIPIENTS - 1) / ROUNDS))
  client_ms "SELECT m.id, m.sys_name, m.pasture_id, m.service_id, m.created_at, m.updated_at,
      CASE WHEN m.status=0 THEN 'pending' WHEN EXISTS (SELECT 1 FROM operator_action a
        WHERE a.message_id=m.id AND a.action='cancel') THEN 'cancelled' ELSE 'finished' END, m.push_count, m.target
    FROM message_recipient r STRAIGHT_JOIN message m ON m.id=r.message_id
    WHERE r.openid=left('oUser$r',128) AND json_contains(m.target, json_quote('oUser$r'))
    ORDER BY r.message_id DESC LIMIT 201"
done >"$work/query.ms"
query_ms=$(median <"$work/query.ms")

scan_start=$(millis)
mariadb_sql -N "$db" -e "SELECT count(*) FROM (SELECT id FROM message WHERE json_contains(target, json_quote('oUser5000'))
  ORDER BY id DESC LIMIT 200) s" >/dev/null
scan_ms=$(($(millis) - scan_start))

printf 'messages %d, recipient rows %d, one recipient'"'"'s page %d rows\n' "$MESSAGES" "$indexed" "$rows"
printf 'GET /admin/api/messages?recipient=  median %s ms over %d recipients (%s)\n' "$api_ms" "$ROUNDS" "$(tr '\n' ' ' <"$work/api.ms")"
printf 'GET /admin/messages?recipient=      median %s ms\n' "$page_ms"
printf 'its page query alone (mariadb client)  median %s ms\n' "$query_ms"
printf 'the search without the index (json_contains over every message): %d ms\n' "$scan_ms"
awk -v v="$api_ms" 'BEGIN { printf "ratio admin_recipient_search_vs_50ms %.3f\n", v / 50 }'
