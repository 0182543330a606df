#!/usr/bin/env bash
# Source download of a large handoff: the service downloading it through POST /v1/handoffs
# beside `curl -o FILE` fetching the same body from the same local server onto the same disk.
# The two alternate, several rounds each; the medians of their rates are compared. Also the
# service's resident memory before the first download and at its peak during the downloads,
# and curl's own peak for reference.
#
# usage: bench/download.sh <build-dir>
# environment: BENCH_ROUNDS (default 3) downloads by each client,
#              BENCH_DOWNLOAD_BYTES (default 2147483648) size of the source,
#              BENCH_DOWNLOAD_SERVER (default python) who serves it: "python", the stand-in
#                platform's generated route, or "nginx", a sparse file of that size,
#              NGINX (default /usr/sbin/nginx), PYTHON.
# The stand-in platform sends its pattern faster than either client stores it (to /dev/null
# curl takes it as fast as from nginx), so it is the default; nginx checks that it stays so.
set -euo pipefail
BENCH_NAME=download
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"

BUILD=${1:?usage: download.sh <build-dir>}
BRIDGE=$BUILD/agent/tsly-jianying-bridge
NGINX=${NGINX:-/usr/sbin/nginx}
ROUNDS=${BENCH_ROUNDS:-3}
BYTES=${BENCH_DOWNLOAD_BYTES:-2147483648}
SERVER=${BENCH_DOWNLOAD_SERVER:-python}
TIME=/usr/bin/time
# Targets: at least this share of curl's rate; resident memory growth below this (KiB).
MIN_CURL_RATIO=0.9
GROWTH_LIMIT_KIB=$((16 * 1024))

[[ $ROUNDS =~ ^[1-9][0-9]*$ ]] || fail "BENCH_ROUNDS must be a positive number"
[[ $BYTES =~ ^[1-9][0-9]*$ ]] || fail "BENCH_DOWNLOAD_BYTES must be a positive number"
case "$SERVER" in
  python) tools=(curl "$PYTHON") ;;
  nginx) tools=(curl "$PYTHON" "$NGINX") ;;
  *) fail "BENCH_DOWNLOAD_SERVER must be python or nginx" ;;
esac
require_tools "${tools[@]}"
[ -x "$BRIDGE" ] || fail "$BRIDGE is missing (run ./dev build)"

bench_tmp download

# Both clients write into this folder, so they share one file system.
available_kib=$(df -Pk "$TMP" | awk 'NR == 2 {print $4}')
((available_kib > BYTES * 3 / 2048)) ||
  fail "$TMP has $((available_kib / 1024)) MiB free; one download of $((BYTES >> 20)) MiB needs more"

# The server of the body, at the same path for either kind.
SOURCE_PATH=/gen/$BYTES/src.mp4
if [ "$SERVER" = python ]; then
  start_platform "$TMP/platform"
  SERVER_PORT=$PLATFORM_PORT
  [ -n "$SERVER_PORT" ] || {
    show_logs "$TMP/platform/err"
    fail "the stand-in platform did not start"
  }
  SERVER_TEXT="the stand-in platform's generated route (tools/platform_server.py)"
else
  SERVER_PORT=$(free_ports 1)
  mkdir -p "$TMP/nginx/www/gen/$BYTES"
  truncate -s "$BYTES" "$TMP/nginx/www/gen/$BYTES/src.mp4"
  # The first read of a hole fills the page cache; done here, it slows neither client.
  cat "$TMP/nginx/www/gen/$BYTES/src.mp4" >/dev/null
  USER_LINE=""
  # A master started by root hands the workers to "nobody" unless told otherwise.
  [ "$(id -u)" -eq 0 ] && USER_LINE="user $(id -un) $(id -gn);"
  cat >"$TMP/nginx/nginx.conf" <<EOF
$USER_LINE
worker_processes 1;
daemon off;
master_process on;
pid $TMP/nginx/nginx.pid;
error_log $TMP/nginx/error.log warn;
events { worker_connections 64; }
http {
    access_log off;
    keepalive_timeout 0;
    server_tokens off;
    # With sendfile the loopback receiver gets the body in small pieces: curl then spends
    # about twice the CPU per byte and runs slower. Plain reads in 1 MiB buffers do not.
    sendfile off;
    output_buffers 2 1m;
    client_body_temp_path $TMP/nginx/client_body;
    proxy_temp_path $TMP/nginx/proxy;
    fastcgi_temp_path $TMP/nginx/fastcgi;
    uwsgi_temp_path $TMP/nginx/uwsgi;
    scgi_temp_path $TMP/nginx/scgi;
    types { }
    default_type video/mp4;
    server {
        listen 127.0.0.1:$SERVER_PORT;
        root $TMP/nginx/www;
    }
}
EOF
  "$NGINX" -p "$TMP/nginx/" -e "$TMP/nginx/error.log" -c "$TMP/nginx/nginx.conf" \
    >"$TMP/nginx/out" 2>"$TMP/nginx/err" &
  SERVER_PID=$!
  for _ in {1..100}; do
    curl -sf -o /dev/null -I "http://127.0.0.1:$SERVER_PORT$SOURCE_PATH" && break
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  curl -sf -o /dev/null -I "http://127.0.0.1:$SERVER_PORT$SOURCE_PATH" || {
    show_logs "$TMP/nginx/err" "$TMP/nginx/error.log"
    fail "nginx did not start"
  }
  SERVER_TEXT="nginx serving a sparse file"
fi
PLATFORM=http://127.0.0.1:$SERVER_PORT

# The service, with its own config, workspace and HOME inside the temporary folder.
BRIDGE_PORT=$(free_ports 1)
mkdir -p "$TMP/curl"
start_bridge "$TMP/bridge" "$TMP/bridge/workspace" "$BRIDGE_PORT" \
  "{\"platform_base_url\": \"$PLATFORM\"}"
wait_ready bridge "$BRIDGE_PID" "$BRIDGE_PORT" 300 || {
  show_logs "$TMP/bridge/err" "$TMP/bridge/out"
  fail "the service did not start"
}

cpu_seconds() { # user + system CPU time the service has used so far
  awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$BRIDGE_PID/stat"
}

file_size() { stat -c %s "$1" 2>/dev/null || echo missing; }

# Drops a finished download and lets the file system settle, so each run starts alike.
discard() {
  rm -rf "$@"
  sync -f "$TMP" 2>/dev/null || sync
}

# One handoff creation; prints its seconds. The source goes to handoffs/<id>/source/src.mp4.
bridge_round() {
  local round=$1 id="bench-download-$1" reply=$TMP/bridge/reply.json code seconds
  printf '{"handoffId": "%s", "projectId": "p-bench", "taskId": "t-bench", "sourceNodeId": "n-bench", "sourceVersionId": "v-bench", "createdBy": "bench", "sourceMediaUrl": "%s"}' \
    "$id" "$SOURCE_PATH" >"$TMP/bridge/payload.json"
  read -r code seconds < <(curl -s -o "$reply" -w '%{http_code} %{time_total}\n' \
    -H 'Content-Type: application/json' --data-binary "@$TMP/bridge/payload.json" \
    "http://127.0.0.1:$BRIDGE_PORT/v1/handoffs" || true)
  local folder=$TMP/bridge/workspace/handoffs/$id size
  size=$(file_size "$folder/source/src.mp4")
  if [ "$code" != 201 ] || [ "$size" != "$BYTES" ]; then
    show_logs "$TMP/bridge/err" "$reply"
    fail "round $round: the service answered ${code:-nothing} and stored ${size} bytes" \
      "(expected 201 and $BYTES)"
  fi
  discard "$folder"
  echo "$seconds"
}

# One curl download; prints its seconds, curl's peak resident memory (KiB) and CPU seconds,
# the last two "-" without /usr/bin/time.
curl_round() {
  local round=$1 file=$TMP/curl/src-$1.mp4 seconds size usage="- -"
  if [ -x "$TIME" ]; then
    seconds=$("$TIME" -f '%M %U %S' -o "$TMP/curl/usage" curl -s -o "$file" \
      -w '%{time_total}' "$PLATFORM$SOURCE_PATH") || fail "round $round: curl failed"
    usage=$(awk 'END {print $1, $2 + $3}' "$TMP/curl/usage")
  else
    seconds=$(curl -s -o "$file" -w '%{time_total}' "$PLATFORM$SOURCE_PATH") ||
      fail "round $round: curl failed"
  fi
  size=$(file_size "$file")
  [ "$size" = "$BYTES" ] || fail "round $round: curl stored $size bytes (expected $BYTES)"
  discard "$file"
  echo "$seconds $usage"
}

LOAD=$(cut -d' ' -f1 /proc/loadavg)
IDLE_RSS=$(status_kib "$BRIDGE_PID" VmRSS)
sample_peak_rss "$BRIDGE_PID" "$TMP/peak" 0.02 &
SAMPLER=$!

BRIDGE_SECONDS=() CURL_SECONDS=() CURL_RSS=- BRIDGE_CPU=0 CURL_CPU=-
add() { awk -v a="$1" -v b="$2" 'BEGIN {print a + b}'; }
for ((round = 1; round <= ROUNDS; round++)); do
  cpu_before=$(cpu_seconds)
  seconds=$(bridge_round "$round")
  BRIDGE_CPU=$(add "$BRIDGE_CPU" "$(add "$(cpu_seconds)" "-$cpu_before")")
  BRIDGE_SECONDS+=("$seconds")
  printf 'download:   round %d  bridge %6.2f s\n' "$round" "$seconds" >&2
  out=$(curl_round "$round")
  read -r seconds rss cpu <<<"$out"
  CURL_SECONDS+=("$seconds")
  if [ "$rss" != - ]; then
    if [ "$CURL_RSS" = - ] || ((rss > CURL_RSS)); then CURL_RSS=$rss; fi
    CURL_CPU=$(add "${CURL_CPU/-/0}" "$cpu")
  fi
  printf 'download:   round %d  curl   %6.2f s\n' "$round" "$seconds" >&2
done

stop_sampler "$SAMPLER"
SAMPLED_RSS=$(cat "$TMP/peak" 2>/dev/null || echo "$IDLE_RSS")
HWM_RSS=$(status_kib "$BRIDGE_PID" VmHWM)
kill -0 "$BRIDGE_PID" 2>/dev/null || fail "the service exited during the runs"

# The figures: rates per round and their medians, the ratio, memory.
MIB=$(awk -v b="$BYTES" 'BEGIN {printf "%g", b / 1048576}')
FILESYSTEM=$(df -PT "$TMP" | awk 'NR == 2 {print $2 " on " $1}')
echo "Source download of $MIB MiB from $SERVER_TEXT on 127.0.0.1,"
echo "written to $FILESYSTEM; $ROUNDS rounds, the service and curl alternating"
echo "($(nproc) cores, load average $LOAD before the runs: other work on the machine lowers every figure)"
echo
awk -v mib="$MIB" -v bridge="${BRIDGE_SECONDS[*]}" -v curl="${CURL_SECONDS[*]}" \
  -v min_ratio="$MIN_CURL_RATIO" -v bridge_cpu="$BRIDGE_CPU" -v curl_cpu="$CURL_CPU" \
  -v rounds="$ROUNDS" '
function median(list,    n, a, i, j, t) {
  n = split(list, a, " ")
  for (i = 2; i <= n; i++)
    for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
  return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}
function rates(list, format,    n, a, i, out) {
  n = split(list, a, " ")
  for (i = 1; i <= n; i++) out = out sprintf("%s" format, i > 1 ? " " : "", mib / a[i])
  return out
}
BEGIN {
  m_bridge = median(rates(bridge, "%.3f")); m_curl = median(rates(curl, "%.3f"))
  printf "%-40s %12s   %s\n", "", "median MiB/s", "each round (MiB/s)"
  printf "%-40s %12.0f   %s\n", "service: POST /v1/handoffs until 201", m_bridge, rates(bridge, "%.0f")
  printf "%-40s %12.0f   %s\n", "curl -s -o FILE", m_curl, rates(curl, "%.0f")
  ratio = m_bridge / m_curl
  printf "%-40s %12.2f   %s (target at least %.1f)\n", "ratio service/curl", ratio,
    (ratio >= min_ratio ? "ok" : "MISSED"), min_ratio
  gib = mib / 1024 * rounds
  printf "%-40s %12s   %s\n", "CPU seconds per GiB (user + system)", "", "less is better"
  printf "%-40s %12.2f\n", "  service", bridge_cpu / gib
  if (curl_cpu != "-") printf "%-40s %12.2f\n", "  curl", curl_cpu / gib
}'
echo
mib_of() { awk -v k="$1" 'BEGIN {printf "%.1f MiB", k / 1024}'; }
GROWTH=$((HWM_RSS - IDLE_RSS))
printf '%-40s %12s\n' "resident memory of the service" ""
printf '%-40s %12s\n' "  before the first download (VmRSS)" "$(mib_of "$IDLE_RSS")"
printf '%-40s %12s   sampled every 20 ms: %s\n' "  peak during the downloads (VmHWM)" \
  "$(mib_of "$HWM_RSS")" "$(mib_of "$SAMPLED_RSS")"
printf '%-40s %12s   %s (target grows by less than 16 MiB)\n' "  growth" "$(mib_of "$GROWTH")" \
  "$( ((GROWTH < GROWTH_LIMIT_KIB)) && echo ok || echo MISSED)"
if [ "$CURL_RSS" != - ]; then
  printf '%-40s %12s   (reference, %s -f %%M)\n' "peak resident memory of curl" \
    "$(mib_of "$CURL_RSS")" "$TIME"
else
  printf '%-40s %12s   (%s is missing: package time)\n' "peak resident memory of curl" \
    "not measured" "$TIME"
fi
