#!/usr/bin/env bash
# The service's answers that need no database against OPTIONS, and OPTIONS
# against nginx serving a static file of the same body, in one run on
# loopback: wrk with 64 connections, DURATION seconds per target, ROUNDS
# rounds that rotate the targets' order so that a busy spell of a shared
# machine does not fall on one side only. The service (release build) runs
# on a private MariaDB, which these answers never use. Prints requests/s
# and p99 of each target (medians over the rounds), the ratios as
# "ratio NAME VALUE" lines, and the service's peak resident memory.
#
#   bench/http/run.sh                 builds the release preset (build/release)
#   BUILD_DIR=dir bench/http/run.sh   builds a release tree in dir instead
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
bench_build apiserver

work=$(mktemp -d -t wxnotice-bench-http.XXXXXX)
pids=()
cleanup() {
  bench_stop_pids
  mariadb_stop
  rm -rf "$work"
}
trap cleanup EXIT

mariadb_start bench
db=http_bench
mariadb_create_db "$db" http_bench bench-http
mariadb_load_schema "$db"

# The service.
port=$(mariadb_free_port)
bench_start_service "$port" "[db]
dsn = \"http_bench:bench-http@tcp(127.0.0.1:$MARIADB_PORT)/$db?parseTime=true&loc=Local\""
token=bench-token
service="http://127.0.0.1:$port"

body=$(curl -s -X OPTIONS -H 'Origin: http://bench.example' "$service/notice/message")
[[ $body == '"Options Request!"' ]] || { log "unexpected answer: $body"; exit 1; }
# The platform's signature of a server verification: SHA-1 of the token,
# timestamp and nonce in byte order.
timestamp=1700000000
nonce=4711
signature=$(printf '%s\n' "$token" "$timestamp" "$nonce" | LC_ALL=C sort | tr -d '\n' | sha1sum | cut -d' ' -f1)
wx_path="/wx?signature=$signature&timestamp=$timestamp&nonce=$nonce&echostr=bench-echo"
[[ $(curl -s "$service$wx_path") == bench-echo ]] || { log "the signed GET /wx was refused"; exit 1; }
[[ $(curl -s "$service/healthz") == ok ]] || { log "GET /healthz did not answer ok"; exit 1; }
metrics_bytes=$(curl -s "$service/metrics" | wc -c)

# nginx with a static file holding the same body as OPTIONS.
mkdir -p "$work/www" "$work/nginx"
printf '%s' "$body" >"$work/www/options.json"
chmod -R a+rX "$work"
nginx_port=$(mariadb_free_port)
user_line=""
((EUID == 0)) && user_line="user $(id -un) $(id -gn);"
cat >"$work/nginx/nginx.conf" <<CONF
$user_line
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
daemon off;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { application/json json; }
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
nginx -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
pids+=("$!")
wait_for_port "$nginx_port"
[[ $(curl -s "http://127.0.0.1:$nginx_port/options.json") == "$body" ]] || { log "nginx answered otherwise"; exit 1; }

cat >"$work/options.lua" <<'LUA'
wrk.method = "OPTIONS"
wrk.headers["Origin"] = "http://bench.example"
LUA

# measure NAME ROUND wrk-arguments...: one wrk run; appends "NAME rate p99".
measure() {
  local name=$1 round=$2 out="$work/$1.$2"
  shift 2
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency "$@" >"$out"
  echo "$name $(requests_per_second "$out") $(p99_ms "$out")" >>"$work/results"
  grep -h -E 'Socket errors|Non-2xx' "$out" | sed "s/^/$name: /" >>"$work/errors" || true
}

targets=(nginx options wx healthz metrics)
for round in $(seq 1 "$ROUNDS"); do
  # Each round starts one target later, so that no target always runs
  # first or last.
  shift_by=$(((round - 1) % ${#targets[@]}))
  for target in "${targets[@]:shift_by}" "${targets[@]:0:shift_by}"; do
    log "round $round of $ROUNDS: $target, $CONNECTIONS connections, ${DURATION}s"
    case $target in
      nginx) measure nginx "$round" "http://127.0.0.1:$nginx_port/options.json" ;;
      options) measure options "$round" -s "$work/options.lua" "$service/notice/message" ;;
      wx) measure wx "$round" "$service$wx_path" ;;
      healthz) measure healthz "$round" "$service/healthz" ;;
      metrics) measure metrics "$round" "$service/metrics" ;;
    esac
  done
done
peak_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$service_pid/status")

median() { sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for target in "${targets[@]}"; do
  rate=$(awk -v t="$target" '$1 == t { print $2 }' "$work/results" | median)
  p99=$(awk -v t="$target" '$1 == t { print $3 }' "$work/results" | median)
  echo "$target $rate $p99"
done >"$work/medians"

awk -v kb="$peak_kb" -v rounds="$ROUNDS" -v metrics_bytes="$metrics_bytes" '
  { rate[$1] = $2; p99[$1] = $3; order[NR] = $1 }
  END {
    printf "requests/s and p99, median of %d rounds:\n", rounds;
    for (i = 1; i <= NR; i++) printf "  %-8s %9.0f   p99 %6.2f ms\n", order[i], rate[order[i]], p99[order[i]];
    printf "(GET /metrics answers %d bytes at the start; the others under 20)\n", metrics_bytes;
    r = rate["options"] / rate["nginx"];
    printf "OPTIONS/nginx %.2f (goal >= 1.0: %s)\n", r, r >= 1 ? "met" : "missed";
    for (i = 3; i <= NR; i++) {
      t = order[i]; r = rate[t] / rate["options"];
      printf "%s/OPTIONS %.2f (goal >= 0.9: %s)\n", t, r, r >= 0.9 ? "met" : "missed";
    }
    printf "service peak RSS %.1f MB (goal <= 50 MB: %s)\n", kb / 1024, kb / 1024 <= 50 ? "met" : "missed";
    printf "ratio http_options_vs_nginx %.3f\n", rate["options"] / rate["nginx"];
    for (i = 3; i <= NR; i++) printf "ratio http_%s_vs_options %.3f\n", order[i], rate[order[i]] / rate["options"];
    printf "ratio http_rss_vs_50mb %.3f\n", kb / 1024 / 50;
  }' "$work/medians"
[[ ! -s $work/errors ]] || { echo "wrk reported:"; cat "$work/errors"; }
