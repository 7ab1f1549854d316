#!/usr/bin/env bash
# Runs each libFuzzer target of the fuzz build (cmake --preset fuzz) for
# SECONDS seconds on a scratch copy of its seed corpus under
# tests/fuzz/corpus, as many at once as there are processors, and prints
# per target
#   fuzz TARGET executions N findings N
# A finding (a crash, a sanitizer report, a leak, a time-out or running out
# of memory) stops its target and leaves the input that caused it under
# build/fuzz/findings/TARGET/; the script then exits 1. Inputs that were
# merely slow once (libFuzzer's slow-unit-* files, more than 10 s on a
# starved machine) are kept there too but are no finding; an input is a
# time-out past 60 s, so that a busy machine does not make one.
#
# Usage: tests/fuzz/run.sh [SECONDS] [TARGET...]   (default 3 seconds, all)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-3}
(($#)) && shift
bin=$ROOT/build/fuzz/bin
targets=("$@")
if ((${#targets[@]} == 0)); then
  for dir in "$ROOT"/tests/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The inputs of faults found so far under $1.
faults() {
  find "$1" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l
}

# Fuzzes one target; its line goes to $work/TARGET.line, and the status is
# 1 on a finding.
fuzz_one() {
  local target=$1 findings=$ROOT/build/fuzz/findings/$1 log=$work/$1.log before rc=0 executions found
  mkdir -p "$work/$target" "$findings"
  before=$(faults "$findings")
  "$bin/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 -timeout=60 \
    -rss_limit_mb=2048 -max_len=65536 -artifact_prefix="$findings/" \
    "$work/$target" "$ROOT/tests/fuzz/corpus/$target" >"$log" 2>&1 || rc=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  found=$(($(faults "$findings") - before))
  if ((rc != 0 && found == 0)); then found=1; fi  # a fault that left no input behind
  printf 'fuzz %-14s executions %s findings %s\n' "$target" "${executions:-?}" "$found" >"$work/$target.line"
  if ((found > 0)); then
    grep -E -m 20 'ERROR|SUMMARY|Test unit written|runtime error|==[0-9]+==' "$log" >>"$work/$target.line" ||
      tail -n 20 "$log" >>"$work/$target.line"
    return 1
  fi
}

# One target per processor at a time: each is single-threaded.
jobs_at_once=$(nproc)
declare -A pid_of
for target in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs_at_once)); do wait -n || true; done
  fuzz_one "$target" &
  pid_of[$target]=$!
done
status=0
for target in "${targets[@]}"; do
  wait "${pid_of[$target]}" || status=1
  cat "$work/$target.line"
done
exit "$status"
