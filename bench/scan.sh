#!/usr/bin/env bash
# One scan of the export folders over workspaces of 1,000 / 10,000 / 20,000 handoffs with 1,000
# export files, all returned and unchanged, beside one walk of the same tree with a stat of
# every entry (`find WORKSPACE -printf '%s %T@\n'`). Then the service's average CPU use while it
# idles over the 10,000-handoff workspace at the default poll interval.
#
# usage: bench/scan.sh <build-dir>
# environment: BENCH_SCAN_SIZES (default "1000 10000 20000") handoffs per workspace,
#              BENCH_SCAN_EXPORTS (default 1000), BENCH_SCAN_RUNS (default 7) scans timed,
#              BENCH_IDLE_SECONDS (default 30) CPU sampling time, PYTHON.
set -euo pipefail
BENCH_NAME=scan
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"

BUILD=${1:?usage: scan.sh <build-dir>}
TOOL=$BUILD/bench/scan_bench
BRIDGE=$BUILD/agent/tsly-jianying-bridge
read -r -a SIZES <<<"${BENCH_SCAN_SIZES:-1000 10000 20000}"
EXPORTS=${BENCH_SCAN_EXPORTS:-1000}
RUNS=${BENCH_SCAN_RUNS:-7}
IDLE_SECONDS=${BENCH_IDLE_SECONDS:-30}
IDLE_SIZE=10000
# Target: a scan within this multiple of one find walk at 10,000 handoffs.
MAX_FIND_RATIO=1.5

[ -x "$TOOL" ] || fail "$TOOL is missing (run ./dev build)"
[ -x "$BRIDGE" ] || fail "$BRIDGE is missing (run ./dev build)"

bench_tmp scan

# Median wall-clock and processor time (user + system) of three walks, after one that warms
# the caches: "<wall> <cpu>".
find_seconds() {
  local real user sys
  find "$1" -printf '%s %T@\n' >/dev/null
  for _ in 1 2 3; do
    { time find "$1" -printf '%s %T@\n' >/dev/null; } 2>"$TMP/time"
    read -r real user sys <"$TMP/time"
    echo "$real $(awk -v u="$user" -v s="$sys" 'BEGIN {printf "%.3f", u + s}')"
  done | sort -n -k1,1 | sed -n 2p
}
TIMEFORMAT='%R %U %S'

declare -A FIND=() FIND_CPU=() FIRST=() SECOND=() MEDIAN=() SCAN_CPU=() ENTRIES=()
for n in "${SIZES[@]}"; do
  ws=$TMP/ws-$n
  echo "scan: laying out $n handoffs with $EXPORTS exports" >&2
  "$TOOL" generate "$ws" "$n" "$EXPORTS" || fail "cannot lay out the workspace"
  ENTRIES[$n]=$(find "$ws" | wc -l)
  read -r FIND[$n] FIND_CPU[$n] < <(find_seconds "$ws")
  read -r FIRST[$n] SECOND[$n] MEDIAN[$n] _ SCAN_CPU[$n] < <("$TOOL" scan "$ws" "$RUNS") ||
    fail "the scan of $n handoffs failed"
  [ "$n" = "$IDLE_SIZE" ] || rm -rf "$ws"
done

echo "One scan of the export folders, $EXPORTS exports all returned and unchanged, page cache warm:"
echo "median of $RUNS scans after two that fill the caches, beside the median of 3 find walks."
echo "Cost is processor time (user + system), which other work on the machine does not inflate;"
echo "wall-clock time beside it ($(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg))."
echo
printf '%-9s %8s | %10s %10s %9s | %10s %10s %9s | %11s\n' handoffs entries "find CPU" "scan CPU" \
  ratio "find wall" "scan wall" ratio "CPU us/hoff"
for n in "${SIZES[@]}"; do
  awk -v n="$n" -v e="${ENTRIES[$n]}" -v fc="${FIND_CPU[$n]}" -v sc="${SCAN_CPU[$n]}" \
    -v fw="${FIND[$n]}" -v sw="${MEDIAN[$n]}" 'BEGIN {
    printf "%-9d %8d | %10.3f %10.3f %9.2f | %10.3f %10.3f %9.2f | %11.1f\n", n, e, fc, sc, sc / fc,
      fw, sw, sw / fw, sc / n * 1e6
  }'
done
if [ -n "${SCAN_CPU[$IDLE_SIZE]:-}" ]; then
  awk -v fc="${FIND_CPU[$IDLE_SIZE]}" -v sc="${SCAN_CPU[$IDLE_SIZE]}" -v limit="$MAX_FIND_RATIO" \
    -v n="$IDLE_SIZE" 'BEGIN {
    printf "\nscan / find at %d handoffs: %.2f by CPU time   %s (target <= %.1f)\n", n, sc / fc,
      (sc / fc <= limit ? "ok" : "MISSED"), limit
  }'
fi
echo
echo "first and second scan of a fresh service (every manifest read; then every export hashed), s:"
for n in "${SIZES[@]}"; do
  printf '  %-7d %8.2f %8.2f\n' "$n" "${FIRST[$n]}" "${SECOND[$n]}"
done

# The service idling over the 10,000-handoff workspace, polling every 2 s (the default).
ws=$TMP/ws-$IDLE_SIZE
if [ -d "$ws" ]; then
  start_bridge "$TMP" "$ws" "$(free_ports 1)"
  pid=$BRIDGE_PID
  ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
  # The first scans read every manifest and hash every export; the idle state follows.
  sleep 10
  kill -0 "$pid" 2>/dev/null || fail "the service ended: $(cat "$TMP/err")"
  before=$(ticks)
  sleep "$IDLE_SECONDS"
  after=$(ticks)
  rss=$(status_kib "$pid" VmRSS)
  awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v s="$IDLE_SECONDS" -v rss="$rss" \
    -v n="$IDLE_SIZE" 'BEGIN {
    printf "\nservice idle over %d handoffs, poll every 2 s: %.1f%% of one core on average over %d s" \
      " (next target), resident memory %.1f MiB\n", n, t / hz / s * 100, s, rss / 1024
  }'
fi
