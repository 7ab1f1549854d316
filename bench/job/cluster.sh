#!/usr/bin/env bash
# The reminder job on a private three-node Galera cluster (data in
# .data/galera-bench): one instance on one node against three instances,
# one on each node, firing together, on the same due messages.
#
# DUE messages (default 10,000) of one immediate type, one recipient each;
# the simulator answers every call after LATENCY_MS (default 100); each
# instance sends with [job] concurrency CONCURRENCY (default 32). A first
# firing of the three instances on a few hundred messages puts each on
# record, as a deployment's earlier firings would, so that they know of
# each other. Each firing is one job_run_once process per instance.
#
# Prints the times, each instance's share and the conflicts it met (the
# statements it lost to another node and tried again), then
#   ratio job_cluster_speedup     one instance's firing time / three's (goal >= 2.5)
#   ratio job_cluster_share_min   the smallest instance's share x 3 (goal >= 0.75)
#   ratio job_cluster_duplicates  sends repeated or suppressed at the simulator (goal 0)
#
#   bench/job/cluster.sh                 builds the release preset (build/release)
#   BUILD_DIR=dir bench/job/cluster.sh   builds a release tree in dir instead
#   DUE=10000 LATENCY_MS=100 CONCURRENCY=32 KEEP_LOGS=1 (the instances' logs)
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
source "$ROOT/bench/lib.sh"
source "$ROOT/scripts/lib/mariadb.sh"
source "$ROOT/scripts/lib/galera.sh"

DUE=${DUE:-10000}
WARM_UP=300
LATENCY_MS=${LATENCY_MS:-100}
CONCURRENCY=${CONCURRENCY:-32}
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-2}

ensure_packages "${PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
cd "$ROOT"  # the build presets are found from here
bench_build wxsim job_run_once

work=$(mktemp -d -t wxnotice-bench-cluster.XXXXXX)
db=job_cluster
sim_pid=
cleanup() {
  if [[ -n $sim_pid ]]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  galera_stop
  if [[ -n ${KEEP_LOGS:-} ]]; then log "logs kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

millis() { date +%s%3N; }
sql() { galera_sql 1 "$db" "$@"; }

galera_start bench
galera_create_db "$db" job_cluster bench-cluster '*.*'
galera_load_schema "$db"
sql -e "INSERT INTO message_type (service_id, sys_name, pasture_id, type_name, remind_type, template_id, status)
        VALUES (1, 'farm', 1, 'at once', 1, 'TPL1', 1)"

# add_due N TAG: N due messages of the type, one recipient each.
add_due() {
  sql -e "INSERT INTO message (service_id, sys_name, pasture_id, msg_type_id, msg_content, target,
                               created_at, updated_at, status, push_count)
          SELECT 1, 'farm', 1, 1,
                 concat('{\"data\":{\"first\":{\"value\":\"Cow ', seq, ': vaccination due\"}},\"template_id\":\"TPL1\"}'),
                 concat('[\"o$2-', seq, '\"]'), now(3), now(3), 0, 0
          FROM seq_1_to_$1"
}
# Every node holds what node 1 wrote before an instance looks.
wait_replicated() {
  local n count
  for n in 2 3; do
    for _ in $(seq 1 600); do
      count=$(galera_sql "$n" -N "$db" -e "SELECT count(*) FROM message WHERE status = 0 AND claimed_by IS NULL")
      [[ $count == "$1" ]] && break
      sleep 0.1
    done
  done
}

"$bin/wxsim" -appid wx0123456789abcdef -secret 0123456789abcdef0123456789abcdef \
  -latency_ms "$LATENCY_MS" >"$work/wxsim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 1 200); do grep -q '^wxsim listening on' "$work/wxsim.out" && break; sleep 0.05; done
sim_port=$(awk -F: '/^wxsim listening on/ { print $NF }' "$work/wxsim.out")
[[ -n $sim_port ]] || { cat "$work/wxsim.out"; exit 1; }
sim="http://127.0.0.1:$sim_port"
# A reset forgets the latency too.
reset_simulator() {
  curl -sf -X POST "$sim/_sim/reset" >/dev/null
  curl -sf -X POST -d "{\"ms\":$LATENCY_MS}" "$sim/_sim/latency" >/dev/null
}

# conf FIRING NODE: instance "node<NODE>" on that node, logging to
# $work/FIRING-NODE.log.
conf() {
  cat <<CONF
[db]
dsn = "job_cluster:bench-cluster@tcp(127.0.0.1:${GALERA_PORTS[$2]})/$db?parseTime=true&loc=Local"
active = 40
idle = 40
idle_timeout = 3600

[log]
level = "info"
file = "$work/$1-$2.log"
stdout = false

[wx]
appid = "wx0123456789abcdef"
secret = "0123456789abcdef0123456789abcdef"
api_base = "$sim"
mp_base = "$sim"

[job]
instance_id = "node$2"
concurrency = $CONCURRENCY
CONF
}

# fire NAME NODE...: one job_run_once per node at once; prints the
# wall time until the last ended, in milliseconds.
fire() {
  local name=$1 node pid start failed=0
  shift
  local -a run_pids=()
  start=$(millis)
  for node in "$@"; do
    conf "$name" "$node" >"$work/$name-$node.toml"
    TMPDIR="$work" "$bin/job_run_once" "$work/$name-$node.toml" --run-only >"$work/$name-$node.out" 2>&1 &
    run_pids+=($!)
  done
  for pid in "${run_pids[@]}"; do wait "$pid" || failed=$((failed + 1)); done
  if ((failed > 0)); then
    log "$failed instances of firing $name failed:"
    cat "$work/$name"-*.out >&2
    exit 1
  fi
  echo $(($(millis) - start))
}
sends_of() { cat "$work/$1-$2".log* 2>/dev/null | { grep -c 'send msg success' || true; }; }
conflicts_of() {
  cat "$work/$1-$2".log* 2>/dev/null |
    awk 'match($0, /SendMessage\{[0-9]+ statements lost/) { s = substr($0, RSTART + 12); n += s + 0 } END { print n + 0 }'
}
pending() { sql -N -e "SELECT count(*) FROM message WHERE status = 0"; }

log "warm-up: three instances on $WARM_UP messages"
add_due "$WARM_UP" w
wait_replicated "$WARM_UP"
fire warm 1 2 3 >/dev/null

log "one instance on node 1: $DUE due messages, latency ${LATENCY_MS} ms, concurrency $CONCURRENCY"
add_due "$DUE" d
wait_replicated "$DUE"
reset_simulator
one_ms=$(fire one 1)
one_sends=$(sends_of one 1)
left_one=$(pending)

log "three instances, one on each node, on the same $DUE messages, pending again"
sql -e "UPDATE message SET status = 0, push_count = 0, claimed_by = NULL, claim_expires_at = NULL,
               next_check_at = now(3) WHERE target LIKE '[\"od-%'; TRUNCATE TABLE delivery"
wait_replicated "$DUE"
reset_simulator
three_ms=$(fire three 1 2 3)
left_three=$(pending)
duplicates=$(curl -sf "$sim/_sim/duplicates")
read -r repeated suppressed < <(python3 -c 'import json, sys
d = json.load(sys.stdin)
print(len(d["repeated"]), len(d["suppressed"]))' <<<"$duplicates")

shares="" conflicts="" min_share=$DUE total=0
for node in 1 2 3; do
  s=$(sends_of three "$node")
  c=$(conflicts_of three "$node")
  shares+=" $s"
  conflicts+=" $c"
  total=$((total + s))
  ((s < min_share)) && min_share=$s
done

awk -v due="$DUE" -v one="$one_ms" -v one_sends="$one_sends" -v left_one="$left_one" -v three="$three_ms" \
  -v total="$total" -v left_three="$left_three" -v shares="$shares" -v conflicts="$conflicts" \
  -v min_share="$min_share" -v repeated="$repeated" -v suppressed="$suppressed" 'BEGIN {
  printf "one       instance on node 1     %10.1f ms   (%d sent, %d left pending)\n", one, one_sends, left_one;
  printf "three     instances, one a node  %10.1f ms   (%d sent, %d left pending)\n", three, total, left_three;
  printf "shares   %s   (sends of the instances on nodes 1, 2, 3)\n", shares;
  printf "conflicts%s   (statements lost to another node and tried again, nodes 1, 2, 3)\n", conflicts;
  printf "ratio job_cluster_speedup %.3f\n", one / three;
  printf "ratio job_cluster_share_min %.3f\n", (total > 0 ? min_share * 3 / total : 0);
  printf "ratio job_cluster_duplicates %d\n", repeated + suppressed;
}'
