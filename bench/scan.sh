#!/usr/bin/env bash
# The export watcher over large workspaces, polling beside change hints:
# 1. One full scan of the export folders over workspaces of 1,000 / 10,000 / 100,000 handoffs
#    with 1,000 export files, all returned and unchanged, beside one walk of the same tree with a
#    stat of every entry (`find WORKSPACE -printf '%s %T@\n'`): the walk every poll makes, and
#    the safety-net walk of the watcher with hints.
# 2. The service idling over 10,000 and 100,000 handoffs in each mode (TSLY_BRIDGE_WATCH=polling
#    or the default, hints): average CPU use of one core and resident memory.
# 3. From the last write of an export to the start of its upload at the stand-in platform, over
#    20 exports, in each mode at the default timing (poll 2 s, stable 2 s): median and worst.
#
# usage: bench/scan.sh <build-dir>
# environment: BENCH_SCAN_SIZES (default "1000 10000 100000") handoffs per workspace,
#              BENCH_IDLE_SIZES (default "10000 100000", a subset of the sizes),
#              BENCH_SCAN_EXPORTS (default 1000), BENCH_SCAN_RUNS (default 7) scans timed,
#              BENCH_IDLE_SECONDS (default 30) CPU sampling time, BENCH_LATENCY_EXPORTS
#              (default 20), PYTHON.
set -euo pipefail
BENCH_NAME=scan
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"

BUILD=${1:?usage: scan.sh <build-dir>}
TOOL=$BUILD/bench/scan_bench
BRIDGE=$BUILD/agent/tsly-jianying-bridge
read -r -a SIZES <<<"${BENCH_SCAN_SIZES:-1000 10000 100000}"
read -r -a IDLE_SIZES <<<"${BENCH_IDLE_SIZES:-10000 100000}"
EXPORTS=${BENCH_SCAN_EXPORTS:-1000}
RUNS=${BENCH_SCAN_RUNS:-7}
IDLE_SECONDS=${BENCH_IDLE_SECONDS:-30}
LATENCY_EXPORTS=${BENCH_LATENCY_EXPORTS:-20}
MODES=(polling hints)
# Targets: a scan within this multiple of one find walk; idle CPU (% of one core) over 10,000
# and 100,000 handoffs with hints; resident memory over 100,000 (MiB); upload start at most
# this long after export_stable_seconds (2 s) from the last write.
MAX_FIND_RATIO=1.5
declare -A MAX_IDLE_CPU=([10000]=0.5 [100000]=1)
MAX_RSS_MIB=40
STABLE_SECONDS=2
MAX_LATENCY_EXTRA=0.5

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

# The scans keep an export's digest and a manifest's content only once the file's last change
# lies two seconds back (SETTLE_SECONDS in the watcher), as it does in a workspace between two
# editing sessions; a workspace just laid out is given that time before it is scanned, or every
# scan would hash every export again.
wait_until_settled() {
  sleep "$(awk -v since="$1" -v now="$(date +%s.%N)" 'BEGIN { left = since + 2.5 - now;
    printf "%.3f", (left > 0 ? left : 0) }')"
}

declare -A FIND=() FIND_CPU=() FIRST=() SECOND=() MEDIAN=() SCAN_CPU=() ENTRIES=()
for n in "${SIZES[@]}"; do
  ws=$TMP/ws-$n
  echo "scan: laying out $n handoffs with $EXPORTS exports" >&2
  "$TOOL" generate "$ws" "$n" "$EXPORTS" || fail "cannot lay out the workspace"
  laid_out=$(date +%s.%N)
  ENTRIES[$n]=$(find "$ws" | wc -l)
  wait_until_settled "$laid_out"
  read -r FIND[$n] FIND_CPU[$n] < <(find_seconds "$ws")
  read -r FIRST[$n] SECOND[$n] MEDIAN[$n] _ SCAN_CPU[$n] < <("$TOOL" scan "$ws" "$RUNS") ||
    fail "the scan of $n handoffs failed"
  case " ${IDLE_SIZES[*]} " in
    *" $n "*) ;;
    *) rm -rf "$ws" ;;
  esac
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

for n in "${SIZES[@]}"; do
  awk -v fc="${FIND_CPU[$n]}" -v sc="${SCAN_CPU[$n]}" -v limit="$MAX_FIND_RATIO" -v n="$n" 'BEGIN {
    printf "scan / find at %d handoffs: %.2f by CPU time   %s (target <= %.1f)\n", n, sc / fc,
      (sc / fc <= limit ? "ok" : "MISSED"), limit
  }'
done
echo
echo "first and second scan of a fresh service (every manifest read; then every export hashed), s:"
for n in "${SIZES[@]}"; do
  printf '  %-7d %8.2f %8.2f\n' "$n" "${FIRST[$n]}" "${SECOND[$n]}"
done

# The service idling over a workspace in one mode: "<CPU %> <VmRSS KiB> <VmHWM KiB>".
# It is left alone until its first scans are over (two 2-second windows in a row below 5 % of
# a core, or at most 120 s), then sampled for IDLE_SECONDS.
idle_figures() {
  local ws=$1 mode=$2 dir=$TMP/idle-$2 pid before after t0 t1 quiet=0 waited=0
  rm -rf "$dir"
  TSLY_BRIDGE_WATCH=$mode start_bridge "$dir" "$ws" "$(free_ports 1)"
  pid=$BRIDGE_PID
  ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
  local hz
  hz=$(getconf CLK_TCK)
  while ((quiet < 2 && waited < 120)); do
    kill -0 "$pid" 2>/dev/null || fail "the service ended: $(cat "$dir/err")"
    t0=$(ticks)
    sleep 2
    t1=$(ticks)
    waited=$((waited + 2))
    if (((t1 - t0) * 100 < 5 * hz * 2)); then quiet=$((quiet + 1)); else quiet=0; fi
  done
  before=$(ticks)
  sleep "$IDLE_SECONDS"
  after=$(ticks)
  local rss hwm
  rss=$(status_kib "$pid" VmRSS)
  hwm=$(status_kib "$pid" VmHWM)
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  awk -v t=$((after - before)) -v hz="$hz" -v s="$IDLE_SECONDS" -v rss="$rss" -v hwm="$hwm" \
    'BEGIN { printf "%.2f %d %d\n", t / hz / s * 100, rss, hwm }'
}

declare -A IDLE_CPU=() IDLE_RSS=() IDLE_HWM=()
for n in "${IDLE_SIZES[@]}"; do
  [ -d "$TMP/ws-$n" ] || continue
  for mode in "${MODES[@]}"; do
    echo "scan: the service idling over $n handoffs, $mode" >&2
    read -r IDLE_CPU[$n,$mode] IDLE_RSS[$n,$mode] IDLE_HWM[$n,$mode] < <(idle_figures "$TMP/ws-$n" "$mode")
  done
done

# From the last write of each of LATENCY_EXPORTS exports (written in place, in one go) into the
# service's export folder to the moment the stand-in platform has the upload's request headers.
# Prints "<median> <worst>" in seconds.
latency_figures() {
  local mode=$1 dir=$TMP/latency-$1 port i before written arrived
  rm -rf "$dir"
  start_platform "$dir/platform" --discard-uploads
  [ -n "$PLATFORM_PORT" ] || fail "the stand-in platform did not start: $(cat "$dir/platform/err")"
  port=$(free_ports 1)
  TSLY_BRIDGE_WATCH=$mode start_bridge "$dir/bridge" "$dir/bridge/workspace" "$port" \
    "{\"platform_base_url\": \"http://127.0.0.1:$PLATFORM_PORT\", \"access_token\": \"bench-token\"}"
  wait_ready bridge "$BRIDGE_PID" "$port" || fail "the service did not start: $(cat "$dir/bridge/err")"
  curl -sf -o /dev/null -H 'Origin: http://127.0.0.1:8787' -H 'Content-Type: application/json' \
    --data-binary '{"handoffId": "h-bench", "projectId": "p1", "taskId": "t1", "sourceNodeId": "n1",
      "sourceVersionId": "v1", "sourceMediaUrl": "/gen/16/source.mp4", "createdBy": "bench",
      "handoffToken": "hand-token"}' "http://127.0.0.1:$port/v1/handoffs" ||
    fail "the handoff could not be created"
  head -c 4194304 /dev/urandom >"$dir/bytes"
  : >"$dir/latencies"
  for ((i = 1; i <= LATENCY_EXPORTS; i++)); do
    before=$(grep -c . "$dir/platform/record/requests.jsonl" 2>/dev/null || echo 0)
    # Not in step with the poll: each export starts at another point of it.
    sleep "0.$((RANDOM % 10))"
    cat "$dir/bytes" >"$dir/bridge/workspace/exports/h-bench__take$i.mp4"
    echo "$i" >>"$dir/bridge/workspace/exports/h-bench__take$i.mp4"
    written=$(date +%s.%N)
    local deadline=$((SECONDS + 60))
    while (($(grep -c . "$dir/platform/record/requests.jsonl" 2>/dev/null || echo 0) == before)); do
      ((SECONDS < deadline)) || fail "no upload within 60 s ($mode): $(cat "$dir/bridge/err")"
      sleep 0.05
    done
    arrived=$(curl -sf "http://127.0.0.1:$PLATFORM_PORT/control/requests" | "$PYTHON" -c '
import json, sys
print(max(r["time"] for r in json.load(sys.stdin) if "/return" in r["path"]))')
    awk -v a="$written" -v b="$arrived" 'BEGIN {printf "%.3f\n", b - a}' >>"$dir/latencies"
  done
  kill -TERM "$BRIDGE_PID" "$PLATFORM_PID" 2>/dev/null || true
  wait "$BRIDGE_PID" "$PLATFORM_PID" 2>/dev/null || true
  sort -n "$dir/latencies" | awk '{v[NR] = $1} END {printf "%.3f %.3f\n", (v[int((NR + 1) / 2)] + v[int(NR / 2) + 1]) / 2, v[NR]}'
}

declare -A LAT_MEDIAN=() LAT_WORST=()
for mode in "${MODES[@]}"; do
  echo "scan: upload latency over $LATENCY_EXPORTS exports, $mode" >&2
  read -r LAT_MEDIAN[$mode] LAT_WORST[$mode] < <(latency_figures "$mode")
done

echo
echo "The service, polling (every 2 s) beside change hints ($(nproc) cores shared with other work,"
echo "load average $(cut -d' ' -f1 /proc/loadavg)):"
printf '%-44s %12s %12s   %s\n' "" polling hints target
for n in "${IDLE_SIZES[@]}"; do
  [ -n "${IDLE_CPU[$n,hints]:-}" ] || continue
  printf '%-44s %11.2f%% %11.2f%%   %s\n' "idle CPU over $n handoffs (one core, ${IDLE_SECONDS} s)" \
    "${IDLE_CPU[$n,polling]}" "${IDLE_CPU[$n,hints]}" \
    "$(awk -v v="${IDLE_CPU[$n,hints]}" -v l="${MAX_IDLE_CPU[$n]:-1}" \
      'BEGIN {printf "< %s%% with hints: %s", l, (v < l ? "ok" : "MISSED")}')"
  printf '%-44s %8.1f MiB %8.1f MiB   %s\n' "resident memory over $n handoffs" \
    "$(awk -v k="${IDLE_RSS[$n,polling]}" 'BEGIN {print k / 1024}')" \
    "$(awk -v k="${IDLE_RSS[$n,hints]}" 'BEGIN {print k / 1024}')" \
    "$( [ "$n" = 100000 ] && awk -v k="${IDLE_RSS[$n,hints]}" -v p="${IDLE_RSS[$n,polling]}" -v l="$MAX_RSS_MIB" \
      'BEGIN {printf "< %d MiB: hints %s, polling %s", l, (k / 1024 < l ? "ok" : "MISSED"), (p / 1024 < l ? "ok" : "MISSED")}')"
  printf '%-44s %8.1f MiB %8.1f MiB\n' "  peak (VmHWM), first scans included" \
    "$(awk -v k="${IDLE_HWM[$n,polling]}" 'BEGIN {print k / 1024}')" \
    "$(awk -v k="${IDLE_HWM[$n,hints]}" 'BEGIN {print k / 1024}')"
done
# The safety-net walk of the watcher with hints, which a sampling window may or may not hold:
# every max(60 s, its own cost / 0.25 %), each as costly as one full scan above.
for n in "${IDLE_SIZES[@]}"; do
  [ -n "${SCAN_CPU[$n]:-}" ] || continue
  awk -v n="$n" -v c="${SCAN_CPU[$n]}" 'BEGIN {
    every = c / 0.0025 > 60 ? c / 0.0025 : 60
    printf "%-44s %25s %.2f%% (a %.2f s walk every %.0f s)\n",
      "  hints: full walks, on average", "", c / every * 100, c, every
  }'
done
limit=$(awk -v s="$STABLE_SECONDS" -v e="$MAX_LATENCY_EXTRA" 'BEGIN {print s + e}')
printf '%-44s %10.2f s %10.2f s   <= %s s with hints: %s\n' \
  "last write -> upload start, median of $LATENCY_EXPORTS" "${LAT_MEDIAN[polling]}" "${LAT_MEDIAN[hints]}" \
  "$limit" "$(awk -v v="${LAT_MEDIAN[hints]}" -v l="$limit" 'BEGIN {print (v <= l ? "ok" : "MISSED")}')"
printf '%-44s %10.2f s %10.2f s   <= %s s with hints: %s\n' \
  "last write -> upload start, worst of $LATENCY_EXPORTS" "${LAT_WORST[polling]}" "${LAT_WORST[hints]}" \
  "$limit" "$(awk -v v="${LAT_WORST[hints]}" -v l="$limit" 'BEGIN {print (v <= l ? "ok" : "MISSED")}')"
