#!/usr/bin/env bash
# Builds the fuzz preset and runs each fuzz target for MINUTES minutes
# (default 10) on a copy of its seed corpus, printing per target the
# executions and the findings (inputs kept under build/fuzz/findings/).
# Not part of the suite, which runs each target for a few seconds.
#
# Usage: MINUTES=10 bench/fuzz/run.sh [TARGET...]
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib/common.sh"
ensure_packages "${PACKAGES[@]}"
build fuzz
exec "$ROOT/tests/fuzz/run.sh" "$((${MINUTES:-10} * 60))" "$@"
