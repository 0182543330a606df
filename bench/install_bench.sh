#!/usr/bin/env bash
# A full install into an empty user profile, until the installed service answers GET /health:
# installer-headless unpacks the payload embedded in it (as the settings program does) and
# runs the install procedure, which starts the service through run-bridge.sh; the clock stops
# at the first answer. Every run gets a fresh profile (HOME, LOCALAPPDATA, USERPROFILE,
# APPDATA, XDG folders) whose config.json holds only a free port.
#
# usage: bench/install_bench.sh <build-dir>
# environment: BENCH_INSTALL_RUNS (default 5) installs measured.
set -euo pipefail
BENCH_NAME=install
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"

BUILD=$(cd "${1:?usage: install_bench.sh <build-dir>}" && pwd) || { echo "install: no build folder '$1'" >&2; exit 2; }
TOOL=$BUILD/installer/installer-headless
RUNS=${BENCH_INSTALL_RUNS:-5}
LIMIT_MS=2000

require_tools curl "$PYTHON"
[ -x "$TOOL" ] || fail "$TOOL is missing (run ./dev build)"
[[ $RUNS =~ ^[1-9][0-9]*$ ]] || fail "BENCH_INSTALL_RUNS must be a positive number"

TMP=$(mktemp -d "${TMPDIR:-/tmp}/tsly-bench-install.XXXXXX")

# Points every profile variable into `$1`.
use_profile() {
  export HOME=$1/home LOCALAPPDATA=$1/local USERPROFILE=$1/home APPDATA=$1/home/AppData/Roaming
  export XDG_CONFIG_HOME=$1/home/.config XDG_DATA_HOME=$1/home/.local/share
}

# Stops the services the runs installed (by their process ids, matched on each profile's
# install folder) and removes the profiles.
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  local profile
  for profile in "$TMP"/run-*; do
    [ -d "$profile" ] || continue
    (use_profile "$profile" && "$TOOL" stop) || true
  done
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

now_ms() { echo $(($(date +%s%N) / 1000000)); }

times=()
for run in $(seq 1 "$RUNS"); do
  profile=$TMP/run-$run
  mkdir -p "$profile/home" "$profile/local/TSLY/JianyingBridge"
  port=$(free_ports 1)
  printf '{\n  "listen_port": %s\n}\n' "$port" >"$profile/local/TSLY/JianyingBridge/config.json"
  (
    use_profile "$profile"
    cd "$profile"
    start=$(now_ms)
    "$TOOL" install "$profile/workspace" >"$profile/install.out" 2>"$profile/install.err" ||
      { cat "$profile/install.err" >&2; exit 1; }
    deadline=$((start + 10000))
    until curl -sf -o /dev/null "http://127.0.0.1:$port/health"; do
      [ "$(now_ms)" -lt "$deadline" ] || { echo "service did not answer on port $port" >&2; exit 1; }
      sleep 0.005
    done
    echo $(($(now_ms) - start)) >"$profile/elapsed"
  ) || fail "run $run failed"
  times+=("$(cat "$profile/elapsed")")
  # Each service is stopped before the next run, so runs do not share the machine.
  (use_profile "$profile" && "$TOOL" stop)
done

median=$(median "${times[@]}")
worst=$(printf '%s\n' "${times[@]}" | sort -n | tail -n 1)
echo "install into an empty profile until /health answers ($RUNS runs): ${times[*]} ms"
echo "install: median ${median} ms, worst ${worst} ms (target: under ${LIMIT_MS} ms)"
[ "$worst" -lt "$LIMIT_MS" ] || fail "worst run took ${worst} ms, over the ${LIMIT_MS} ms target"
