# Shared by the scripts: the project root, package installation, builds.
# shellcheck shell=bash

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Every Debian package the build, the tests and the demo need.
PACKAGES=(
  cmake ninja-build g++ pkg-config
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev
  libcurl4-openssl-dev libssl-dev libmariadb-dev mariadb-server mariadb-client
  galera-4 rsync iproute2
  libtomlplusplus-dev libpugixml-dev libcctz-dev nlohmann-json3-dev libgtest-dev
  libqrencode-dev zlib1g-dev tzdata curl
  prometheus-cpp-dev prometheus
  chromium chromium-driver python3-selenium
  nodejs lintian
  clang-16 libclang-rt-16-dev
)
# What the benchmarks need besides: the reference server and the load generator.
BENCH_PACKAGES=(nginx wrk)

log() { printf '==> %s\n' "$*" >&2; }

# Installs the packages that are missing; apt-get update runs at most once.
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  ((${#missing[@]} == 0)) && return 0
  log "installing ${missing[*]}"
  local sudo=()
  ((EUID == 0)) || sudo=(sudo)
  # Another script of this machine may be installing at the same time.
  local wait_for_lock=(-o DPkg::Lock::Timeout=600)
  "${sudo[@]}" apt-get "${wait_for_lock[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get "${wait_for_lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"
}

# Installs the npm tools of the suite (tools/openapi: the OpenAPI linter and
# schema checker) exactly as locked; again only when the lock file changed.
ensure_npm_tools() {
  local dir=$ROOT/tools/openapi
  [[ $dir/node_modules/.package-lock.json -nt $dir/package-lock.json ]] && return 0
  log "installing the npm tools of tools/openapi"
  (cd "$dir" && npm ci --no-audit --no-fund --ignore-scripts --loglevel=error)
}

# build PRESET [TARGET...]
build() {
  local preset=$1
  shift
  cmake --preset "$preset" -S "$ROOT" >/dev/null
  if (($#)); then
    cmake --build --preset "$preset" --target "$@"
  else
    cmake --build --preset "$preset"
  fi
}

# Phases of a script and their times: phase_end NAME closes the phase under
# way (begun by the previous phase_end, or at the start) under NAME;
# phase_report prints them all with the total.
PHASE_NAMES=()
PHASE_SECONDS=()
PHASE_START=$SECONDS
phase_end() {
  PHASE_NAMES+=("$1")
  PHASE_SECONDS+=($((SECONDS - PHASE_START)))
  PHASE_START=$SECONDS
}
phase_report() {
  local i
  ((${#PHASE_NAMES[@]} > 0)) || return 0
  log "times:"
  for i in "${!PHASE_NAMES[@]}"; do
    printf '    %-36s %5d s\n' "${PHASE_NAMES[i]}" "${PHASE_SECONDS[i]}" >&2
  done
  printf '    %-36s %5d s\n' "in all" "$SECONDS" >&2
}
