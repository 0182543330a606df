#!/usr/bin/env bash
# Return upload of a 2 GiB export: the service's watcher (hash, then the POST streamed from the
# file) beside `curl -T` posting the same file to the same local receiver, the stand-in
# platform with --discard-uploads. The transfer rate of each comes from the receiver's own
# clock: from the moment the request's headers arrived to the moment its body was complete.
# Also the service's resident memory while it hashes and sends, against its idle size.
#
# usage: bench/upload.sh <build-dir>
# environment: BENCH_UPLOAD_MIB (default 2048) export size, PYTHON.
set -euo pipefail
BENCH_NAME=upload
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"

BUILD=${1:?usage: upload.sh <build-dir>}
BRIDGE=$BUILD/agent/tsly-jianying-bridge
MIB=${BENCH_UPLOAD_MIB:-2048}
# Targets: at least this share of curl's rate; memory growth below this (KiB).
MIN_CURL_RATIO=1.0
GROWTH_LIMIT_KIB=$((16 * 1024))

require_tools curl "$PYTHON"
[ -x "$BRIDGE" ] || fail "$BRIDGE is missing (run ./dev build)"

bench_tmp upload

# The receiver.
start_platform "$TMP/platform" --discard-uploads
[ -n "$PLATFORM_PORT" ] || fail "the stand-in platform did not start: $(cat "$TMP/platform/err")"
PLATFORM=http://127.0.0.1:$PLATFORM_PORT

# Seconds of transfer of the upload whose request path is $1: headers in to body complete.
transfer_seconds() {
  curl -sf "$PLATFORM/control/requests" >"$TMP/requests.json"
  curl -sf "$PLATFORM/control/uploads" >"$TMP/uploads.json"
  "$PYTHON" - "$1" "$TMP/requests.json" "$TMP/uploads.json" <<'EOF'
import json, sys
path = sys.argv[1]
requests = [r for r in json.load(open(sys.argv[2])) if r["path"] == path]
uploads = [u for u in json.load(open(sys.argv[3])) if u["path"] == path]
if not requests or not uploads:
    sys.exit(1)
print("%.6f %d %s" % (uploads[-1]["time"] - requests[-1]["time"], uploads[-1]["size"],
                      uploads[-1]["sha256"]))
EOF
}

FILE=$TMP/export.mp4
head -c $((MIB * 1048576)) /dev/urandom >"$FILE"
cat "$FILE" >/dev/null # warm the page cache
SHA=$(sha256sum "$FILE" | cut -d' ' -f1)

# The service, with one plain handoff and the default stable time, so the export has settled
# when it is checked, as a finished export normally has (then the upload checks its stamp
# instead of hashing the bytes a second time).
BRIDGE_PORT=$(free_ports 1)
start_bridge "$TMP/bridge" "$TMP/bridge/workspace" "$BRIDGE_PORT" \
  "{\"platform_base_url\": \"$PLATFORM\", \"access_token\": \"bench-token\",
    \"export_poll_seconds\": 0.5, \"export_stable_seconds\": 2.0}"
wait_ready bridge "$BRIDGE_PID" "$BRIDGE_PORT" ||
  fail "the service did not start: $(cat "$TMP/bridge/err")"
curl -sf -o /dev/null -H 'Origin: http://127.0.0.1:8787' -H 'Content-Type: application/json' \
  --data-binary '{"handoffId": "h-bench", "projectId": "p1", "taskId": "t1", "sourceNodeId": "n1",
    "sourceVersionId": "v1", "sourceMediaUrl": "/gen/16/source.mp4", "createdBy": "bench",
    "handoffToken": "hand-token"}' "http://127.0.0.1:$BRIDGE_PORT/v1/handoffs" ||
  fail "the handoff could not be created"

IDLE_RSS=$(status_kib "$BRIDGE_PID" VmRSS)
# Largest VmRSS of the service about every 10 ms, with shell builtins only so the sampler costs
# little. It runs through every transfer, curl's included, so both compete with it alike.
sample_peak_rss "$BRIDGE_PID" "$TMP/peak" 0.01 &
SAMPLER=$!

faster() { awk -v a="$1" -v b="${2:-1e300}" 'BEGIN {exit !(a < b)}'; }
check() { # size digest who
  [ "$1" = $((MIB * 1048576)) ] && [ "$2" = "$SHA" ] || fail "$3's upload arrived damaged"
}

# Three rounds, curl then the service, the best run of each counting. The service's export
# arrives whole, as an editor's rename of a finished file: a new name (a hard link to the same
# bytes) in the export folder for each round.
# CPU seconds (user + system) are kept too: curl's for its whole run, the service's from the
# export's arrival to the end of its upload (its SHA-256 of the file before sending included)
# and from the arrival of its upload request to the end (the sending alone, against curl's).
best_curl="" best_service="" best_total="" best_curl_cpu="" best_service_cpu="" best_send_cpu=""
CLOCK_TICKS=$(getconf CLK_TCK)
service_ticks() { awk '{print $14 + $15}' "/proc/$BRIDGE_PID/stat"; }
for run in 1 2 3; do
  /usr/bin/time -f '%U %S' -o "$TMP/curl.time" \
    curl -sf -o /dev/null -X POST -T "$FILE" -H 'Content-Type: video/*' -H 'Expect:' \
    "$PLATFORM/return/curl-$run" || fail "curl could not post the file"
  cpu=$(awk '{printf "%.3f", $1 + $2}' "$TMP/curl.time")
  faster "$cpu" "$best_curl_cpu" && best_curl_cpu=$cpu
  read -r seconds size digest < <(transfer_seconds "/return/curl-$run") ||
    fail "the receiver did not record curl's upload"
  check "$size" "$digest" curl
  faster "$seconds" "$best_curl" && best_curl=$seconds

  name=h-bench__take$run.mp4
  before=$(grep -c . "$TMP/platform/record/uploads.jsonl")
  requests_before=$(grep -c . "$TMP/platform/record/requests.jsonl")
  start=$(date +%s.%N)
  ticks=$(service_ticks)
  ln "$FILE" "$TMP/bridge/workspace/exports/$name"
  # One cheap look at the receiver's log every 0.1 s, so polling barely competes.
  deadline=$((SECONDS + 600))
  # The request's arrival, looked for every 10 ms: at this rate 10 ms is a few MiB of the upload.
  while (($(grep -c . "$TMP/platform/record/requests.jsonl") == requests_before)); do
    ((SECONDS < deadline)) || fail "the service did not send its upload within 10 minutes: $(cat "$TMP/bridge/err")"
    sleep 0.01
  done
  send_ticks=$(service_ticks)
  while (($(grep -c . "$TMP/platform/record/uploads.jsonl") == before)); do
    ((SECONDS < deadline)) || fail "the service did not upload within 10 minutes: $(cat "$TMP/bridge/err")"
    sleep 0.1
  done
  total=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN {printf "%.3f", b - a}')
  end_ticks=$(service_ticks)
  cpu=$(awk -v t=$((end_ticks - ticks)) -v hz="$CLOCK_TICKS" 'BEGIN {printf "%.3f", t / hz}')
  faster "$cpu" "$best_service_cpu" && best_service_cpu=$cpu
  cpu=$(awk -v t=$((end_ticks - send_ticks)) -v hz="$CLOCK_TICKS" 'BEGIN {printf "%.3f", t / hz}')
  faster "$cpu" "$best_send_cpu" && best_send_cpu=$cpu
  read -r seconds size digest < <(transfer_seconds /api/projects/p1/jianying-handoffs/h-bench/return) ||
    fail "the receiver did not record the service's upload"
  check "$size" "$digest" "the service"
  faster "$seconds" "$best_service" && best_service=$seconds
  faster "$total" "$best_total" && best_total=$total
done
stop_sampler "$SAMPLER"
PEAK_RSS=$(cat "$TMP/peak" 2>/dev/null || echo "$IDLE_RSS")

awk -v mib="$MIB" -v curl_s="$best_curl" -v svc_s="$best_service" -v total="$best_total" \
  -v idle="$IDLE_RSS" -v peak="$PEAK_RSS" -v min_ratio="$MIN_CURL_RATIO" \
  -v limit="$GROWTH_LIMIT_KIB" -v load="$(cut -d' ' -f1 /proc/loadavg)" \
  -v curl_cpu="$best_curl_cpu" -v svc_cpu="$best_service_cpu" -v send_cpu="$best_send_cpu" \
  -v hz="$CLOCK_TICKS" 'BEGIN {
  r_curl = mib / curl_s
  r_svc = mib / svc_s
  printf "Return upload of a %d MiB export to the stand-in platform on 127.0.0.1 (receiver hashes,\n", mib
  printf "stores nothing); best of 3 rounds each, load average %s at the end\n\n", load
  printf "%-52s %10s %10s\n", "", "seconds", "MiB/s"
  printf "%-52s %10.2f %10.0f\n", "curl -T, transfer", curl_s, r_curl
  printf "%-52s %10.2f %10.0f\n", "service watcher, transfer", svc_s, r_svc
  printf "%-52s %10.2f\n", "service, export arrives -> upload complete", total
  printf "%-52s\n", "  (poll 0.5 s, stable 2 s, SHA-256 of the file, transfer)"
  printf "\n%-52s %10s\n", "CPU seconds (user + system), best round", "seconds"
  printf "%-52s %10.2f\n", "curl -T, whole run", curl_cpu
  printf "%-52s %10.2f\n", "service, export arrives -> upload complete", svc_cpu
  printf "%-52s\n", "  (its SHA-256 of the file, then the upload)"
  printf "%-52s %10.2f\n", "service, upload request arrives -> upload complete", send_cpu
  printf "\nservice / curl rate   %5.2f   %s (target >= %.1f)\n", r_svc / r_curl,
    (r_svc / r_curl >= min_ratio ? "ok" : "MISSED"), min_ratio
  # The sending alone may cost one tick more than the whole run of curl: the resolution of both.
  printf "service / curl CPU     %5.2f   %s (target <= 1.0: the sending alone against curl)\n",
    send_cpu / curl_cpu, (send_cpu <= curl_cpu + 1 / hz ? "ok" : "MISSED")
  printf "service memory        idle %.1f MiB, peak %.1f MiB, growth %.1f MiB   %s (target < 16 MiB;\n",
    idle / 1024, peak / 1024, (peak - idle) / 1024, (peak - idle < limit ? "ok" : "MISSED")
  printf "                      VmRSS sampled every 10 ms through both uploads)\n"
}'
