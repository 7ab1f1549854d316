#!/usr/bin/env bash
# Throughput of the HTTP frame against nginx on loopback, in the same run:
# wrk with 64 connections for 10 s each, OPTIONS /notice/message with an
# Origin header against the frame, a static file with a body of the same
# size against nginx. Prints requests/s of both, their ratio, the frame's
# p99 latency and its peak resident memory.
#
#   bench/http/run.sh                 builds the release preset (build/release)
#   BUILD_DIR=dir bench/http/run.sh   builds a release tree in dir instead
#   DURATION=10s CONNECTIONS=64 THREADS=2   wrk settings
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
source "$ROOT/bench/lib.sh"

DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-2}

ensure_packages "${PACKAGES[@]}"
cd "$ROOT"  # the build presets are found from here
bench_build frame_server

work=$(mktemp -d -t wxnotice-bench-http.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A loopback port nothing answers on.
free_port() {
  local port
  while true; do
    port=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

# The frame.
"$bin/frame_server" "127.0.0.1:0" >"$work/frame.out" 2>&1 &
frame_pid=$!
pids+=("$frame_pid")
for _ in $(seq 1 200); do grep -q '^listening on' "$work/frame.out" && break; sleep 0.05; done
frame_port=$(awk '/^listening on/ { print $3 }' "$work/frame.out")
[[ -n $frame_port ]] || { cat "$work/frame.out"; exit 1; }
body=$(curl -s -X OPTIONS -H 'Origin: http://bench.example' "http://127.0.0.1:$frame_port/notice/message")
[[ $body == '"Options Request!"' ]] || { log "unexpected answer: $body"; exit 1; }

# nginx with a static file holding the same body.
mkdir -p "$work/www" "$work/nginx"
printf '%s' "$body" >"$work/www/options.json"
chmod -R a+rX "$work"
nginx_port=$(free_port)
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
static=$(curl -s "http://127.0.0.1:$nginx_port/options.json")
[[ $static == "$body" ]] || { log "nginx answered: $static"; exit 1; }

cat >"$work/options.lua" <<'LUA'
wrk.method = "OPTIONS"
wrk.headers["Origin"] = "http://bench.example"
LUA

log "wrk: $CONNECTIONS connections, $DURATION, frame on $frame_port"
wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -s "$work/options.lua" \
  "http://127.0.0.1:$frame_port/notice/message" >"$work/frame.wrk"
log "wrk: $CONNECTIONS connections, $DURATION, nginx on $nginx_port"
wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency \
  "http://127.0.0.1:$nginx_port/options.json" >"$work/nginx.wrk"

frame_rps=$(requests_per_second "$work/frame.wrk")
nginx_rps=$(requests_per_second "$work/nginx.wrk")
frame_p99=$(p99_ms "$work/frame.wrk")
nginx_p99=$(p99_ms "$work/nginx.wrk")
peak_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$frame_pid/status")
errors=$(grep -h -E 'Socket errors|Non-2xx' "$work/frame.wrk" "$work/nginx.wrk" || true)

awk -v f="$frame_rps" -v n="$nginx_rps" -v p="$frame_p99" -v np="$nginx_p99" -v kb="$peak_kb" 'BEGIN {
  ratio = f / n; mb = kb / 1024;
  printf "frame  requests/s   %12.0f\n", f;
  printf "nginx  requests/s   %12.0f\n", n;
  printf "ratio  frame/nginx  %12.2f   (goal >= 0.80: %s)\n", ratio, ratio >= 0.8 ? "met" : "missed";
  printf "frame  p99 latency  %9.2f ms   (nginx %.2f ms)\n", p, np;
  printf "frame  peak RSS     %9.1f MB   (goal < 50 MB: %s)\n", mb, mb < 50 ? "met" : "missed";
}'
[[ -z $errors ]] || printf 'wrk reported:\n%s\n' "$errors"
