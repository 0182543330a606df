#!/usr/bin/env bash
# HTTP/1.0 request rate of GET /health: the service beside two anchors serving the same bytes,
# nginx (static file, keep-alive off) and Python's standard-library ThreadingHTTPServer.
# All three run at once on free loopback ports; ab measures each in turn at every concurrency,
# the service and nginx in several alternating rounds (a shared machine's speed drifts over
# seconds), each figure the median of its rounds; Python once.
# Also reads the service's resident memory when idle and at its peak under 64 connections.
#
# usage: bench/http_rate.sh <build-dir>
# environment: BENCH_REQUESTS (default 20000) requests per measured run,
#              BENCH_WARMUP (default 2000) requests per warm-up run,
#              BENCH_CONCURRENCY (default "1 16 64"), BENCH_ROUNDS (default 3) runs of the
#              service and of nginx at each concurrency, NGINX (default /usr/sbin/nginx), PYTHON.
set -euo pipefail
BENCH_NAME=http_rate
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"

BUILD=${1:?usage: http_rate.sh <build-dir>}
HERE=$(cd "$(dirname "$0")" && pwd)
BRIDGE=$BUILD/agent/tsly-jianying-bridge
NGINX=${NGINX:-/usr/sbin/nginx}
REQUESTS=${BENCH_REQUESTS:-20000}
WARMUP=${BENCH_WARMUP:-2000}
ROUNDS=${BENCH_ROUNDS:-3}
read -r -a CONCURRENCY <<<"${BENCH_CONCURRENCY:-1 16 64}"
SERVERS=(bridge nginx python)
# Targets: the service keeps at least this share of nginx's rate at every concurrency, spends
# at most this share of nginx's CPU time per request, and stays under these resident sizes (KiB).
MIN_NGINX_SHARE=1.0
MAX_NGINX_CPU_SHARE=1.0
IDLE_RSS_LIMIT_KIB=$((10 * 1024))
PEAK_RSS_LIMIT_KIB=$((40 * 1024))
PEAK_CONCURRENCY=64

require_tools ab curl "$NGINX" "$PYTHON"
[ -x "$BRIDGE" ] || fail "$BRIDGE is missing (run ./dev build)"
[[ $REQUESTS =~ ^[1-9][0-9]*$ ]] || fail "BENCH_REQUESTS must be a positive number"
[[ $WARMUP =~ ^[0-9]+$ ]] || fail "BENCH_WARMUP must be a number"
[[ $ROUNDS =~ ^[1-9][0-9]*$ ]] || fail "BENCH_ROUNDS must be a positive number"

bench_tmp http

read -r BRIDGE_PORT NGINX_PORT PYTHON_PORT < <(free_ports 3)

# The service, with its own config, workspace and HOME inside the temporary folder.
start_bridge "$TMP/bridge" "$TMP/bridge/workspace" "$BRIDGE_PORT"
wait_ready bridge "$BRIDGE_PID" "$BRIDGE_PORT" || {
  show_logs "$TMP/bridge/err" "$TMP/bridge/out"
  fail "the service did not start"
}
curl -sf -D "$TMP/headers" -o "$TMP/body" "http://127.0.0.1:$BRIDGE_PORT/health" ||
  fail "GET /health on the service failed"
SERVER_TOKEN=$(sed -n 's/^Server: \(.*\)\r$/\1/p' "$TMP/headers")
[ -n "$SERVER_TOKEN" ] || fail "the service's answer has no Server header"

IDLE_RSS=$(status_kib "$BRIDGE_PID" VmRSS)

# nginx: the same body as a static file, one request per connection.
mkdir -p "$TMP/nginx/www"
cp "$TMP/body" "$TMP/nginx/www/health"
USER_LINE=""
# A master started by root hands the workers to "nobody" unless told otherwise.
[ "$(id -u)" -eq 0 ] && USER_LINE="user $(id -un) $(id -gn);"
sed -e "s|@PREFIX@|$TMP/nginx|g" -e "s|@PORT@|$NGINX_PORT|g" -e "s|@USER_LINE@|$USER_LINE|" \
  "$HERE/nginx.conf.in" >"$TMP/nginx/nginx.conf"
"$NGINX" -p "$TMP/nginx/" -e "$TMP/nginx/error.log" -c "$TMP/nginx/nginx.conf" \
  >"$TMP/nginx/out.log" 2>"$TMP/nginx/err.log" &
NGINX_PID=$!
wait_ready nginx "$NGINX_PID" "$NGINX_PORT" || {
  show_logs "$TMP/nginx/err.log" "$TMP/nginx/error.log"
  fail "nginx did not start"
}

# Python: the same body under the same headers.
mkdir -p "$TMP/python"
"$PYTHON" "$HERE/python_health_server.py" --port "$PYTHON_PORT" --body "$TMP/body" \
  --server-token "$SERVER_TOKEN" >"$TMP/python/out.log" 2>"$TMP/python/err.log" &
PYTHON_PID=$!
wait_ready python "$PYTHON_PID" "$PYTHON_PORT" || {
  show_logs "$TMP/python/err.log"
  fail "the Python server did not start"
}

declare -A PORT=([bridge]=$BRIDGE_PORT [nginx]=$NGINX_PORT [python]=$PYTHON_PORT)
for server in nginx python; do
  if ! curl -sf -o "$TMP/$server/check" "http://127.0.0.1:${PORT[$server]}/health" ||
    ! cmp -s "$TMP/body" "$TMP/$server/check"; then
    fail "$server does not answer the service's body"
  fi
done

declare -A PID=([bridge]=$BRIDGE_PID [nginx]=$NGINX_PID [python]=$PYTHON_PID)
declare -A RATE=() P99=() CPU=() ERROR=()
CLOCK_TICKS=$(getconf CLK_TCK)

# CPU time (user + system, in clock ticks) that `server` has used so far: its process with
# all its threads, and for nginx its workers too.
cpu_ticks() {
  local pid=${PID[$1]} total=0 p children=""
  [ "$1" = nginx ] && children=$(cat /proc/"$pid"/task/*/children 2>/dev/null || true)
  for p in "$pid" $children; do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
FAILED=0
PEAK_RSS="" HWM_RSS=""

# One ab run; sets RATE, P99 (ms, from the percentile table in CSV form, which keeps the
# fraction ab's text table rounds away) and ERROR for `server` at `c`.
measure() {
  local server=$1 c=$2 url="http://127.0.0.1:${PORT[$1]}/health" out=$TMP/ab.out
  local csv=$TMP/ab.csv key="$1,$2"
  unset "RATE[$key]" "P99[$key]" "CPU[$key]"
  if ((WARMUP > 0)) && ! ab -q -n "$WARMUP" -c "$c" "$url" >"$out" 2>&1; then
    ERROR[$key]="warm-up: $(tail -n 1 "$out")"
    return 1
  fi
  local ticks_before ticks_after
  ticks_before=$(cpu_ticks "$server")
  if ! ab -q -n "$REQUESTS" -c "$c" -e "$csv" "$url" >"$out" 2>&1; then
    ERROR[$key]=$(tail -n 1 "$out")
    return 1
  fi
  ticks_after=$(cpu_ticks "$server")
  # shellcheck disable=SC2034  # read through `table`
  CPU[$key]=$(awk -v t=$((ticks_after - ticks_before)) -v hz="$CLOCK_TICKS" -v n="$REQUESTS" \
    'BEGIN {printf "%.0f", t / hz * 1e6 / n}')
  RATE[$key]=$(awk '/^Requests per second:/ {print $4}' "$out")
  P99[$key]=$(awk -F, '$1 == 99 {print $2}' "$csv")
  local failed non2xx
  failed=$(awk '/^Failed requests:/ {print $3}' "$out")
  non2xx=$(awk '/^Non-2xx responses:/ {print $3}' "$out")
  if [ "${failed:-0}" != 0 ] || [ -n "$non2xx" ]; then
    ERROR[$key]="${failed:-0} failed requests, ${non2xx:-0} non-2xx answers"
    return 1
  fi
  if [ -z "${RATE[$key]}" ] || [ -z "${P99[$key]}" ]; then
    ERROR[$key]="cannot read ab's output"
    return 1
  fi
}

LOAD=$(cut -d' ' -f1 /proc/loadavg)
echo "http_rate: $REQUESTS requests per run after $WARMUP warm-up requests;" \
  "servers: bridge :$BRIDGE_PORT, nginx :$NGINX_PORT, python :$PYTHON_PORT" >&2
declare -A RATES=() P99S=() CPUS=()  # each round's figures, space-separated
for c in "${CONCURRENCY[@]}"; do
  for ((round = 1; round <= ROUNDS; round++)); do
    for server in "${SERVERS[@]}"; do
      [ "$server" = python ] && ((round > 1)) && continue
      sampler=""
      if [ "$server" = bridge ] && [ "$c" = "$PEAK_CONCURRENCY" ]; then
        sample_peak_rss "$BRIDGE_PID" "$TMP/peak_rss" 0.01 &
        sampler=$!
      fi
      measure "$server" "$c" || FAILED=1
      if [ -n "$sampler" ]; then
        stop_sampler "$sampler"
        peak=$(cat "$TMP/peak_rss" 2>/dev/null || true)
        [ -n "$peak" ] && ((peak > ${PEAK_RSS:-0})) && PEAK_RSS=$peak
        HWM_RSS=$(status_kib "$BRIDGE_PID" VmHWM || true)
      fi
      printf 'http_rate:   c=%-3s %-7s %s\n' "$c" "$server" \
        "${RATE[$server,$c]:-error} req/s" >&2
      RATES[$server,$c]+="${RATE[$server,$c]:-} "
      P99S[$server,$c]+="${P99[$server,$c]:-} "
      CPUS[$server,$c]+="${CPU[$server,$c]:-} "
    done
  done
  for server in "${SERVERS[@]}"; do
    # shellcheck disable=SC2086  # the lists split into their figures
    {
      RATE[$server,$c]=$(median ${RATES[$server,$c]})
      P99[$server,$c]=$(median ${P99S[$server,$c]})
      CPU[$server,$c]=$(median ${CPUS[$server,$c]})
    }
  done
done
kill -0 "$BRIDGE_PID" 2>/dev/null || {
  show_logs "$TMP/bridge/err"
  ERROR[bridge]="the service exited during the runs"
  FAILED=1
}

# The tables: each figure beside its anchors.
fmt() { # printf format, value -> the value, or "error" when it is missing
  # shellcheck disable=SC2059
  if [ -n "${2:-}" ]; then printf "$1" "$2"; else printf 'error'; fi
}
ratio() { # a b -> a/b with two decimals, or "-"
  [ -n "${1:-}" ] && [ -n "${2:-}" ] && awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}' ||
    printf -- '-'
}
at_least() { # value limit -> "ok" when value >= limit, else "MISSED"
  awk -v v="$1" -v l="$2" 'BEGIN {print (v != "-" && v >= l ? "ok" : "MISSED")}'
}
below() { # value limit -> "ok" when value < limit, else "MISSED"
  awk -v v="$1" -v l="$2" 'BEGIN {print (v != "" && v < l ? "ok" : "MISSED")}'
}
mib() { [ -n "${1:-}" ] && awk -v k="$1" 'BEGIN {printf "%.1f MiB", k / 1024}' || printf 'error'; }

at_most() { # value limit -> "ok" when value <= limit, else "MISSED"
  awk -v v="$1" -v l="$2" 'BEGIN {print (v != "-" && v <= l ? "ok" : "MISSED")}'
}

# One table of a figure (array name) with its format; `target` adds the nginx share check,
# "at least" unless `direction` is "at_most".
table() {
  local title=$1 array=$2 format=$3 target=${4:-} direction=${5:-at_least} c share
  local -n figure=$array
  printf '%-32s %9s %9s %9s   %-30s %s\n' "$title" bridge nginx python bridge/nginx bridge/python
  for c in "${CONCURRENCY[@]}"; do
    share=$(ratio "${figure[bridge,$c]:-}" "${figure[nginx,$c]:-}")
    if [ -n "$target" ] && [ "$direction" = at_most ]; then
      share="$share $(at_most "$share" "$target") (target <= $target)"
    elif [ -n "$target" ]; then
      share="$share $(at_least "$share" "$target") (target >= $target)"
    fi
    printf '%-32s %9s %9s %9s   %-30s %s\n' "  concurrency $c" \
      "$(fmt "$format" "${figure[bridge,$c]:-}")" "$(fmt "$format" "${figure[nginx,$c]:-}")" \
      "$(fmt "$format" "${figure[python,$c]:-}")" "$share" \
      "$(ratio "${figure[bridge,$c]:-}" "${figure[python,$c]:-}")"
  done
}

echo "HTTP/1.0 GET /health, one request per connection: ab -n $REQUESTS per run after $WARMUP" \
  "warm-up requests;"
echo "the service and nginx: the median of $ROUNDS alternating runs each, Python: one run"
echo "($(nproc) cores, load average $LOAD before the runs: other work on the machine lowers every" \
  "figure)"
echo
table "requests per second" RATE '%.0f' "$MIN_NGINX_SHARE"
echo
table "99th percentile latency (ms)" P99 '%.2f'
echo
table "server CPU per request (us)" CPU '%.0f' "$MAX_NGINX_CPU_SHARE" at_most
echo
printf '%-32s %9s   %s\n' "resident memory of the service" measured target
printf '%-32s %9s   %s\n' "  idle, before the runs" "$(mib "$IDLE_RSS")" \
  "< 10 MiB $(below "$IDLE_RSS" "$IDLE_RSS_LIMIT_KIB")"
if [ -n "$PEAK_RSS" ]; then
  printf '%-32s %9s   %s\n' "  peak at concurrency $PEAK_CONCURRENCY" "$(mib "$PEAK_RSS")" \
    "< 40 MiB $(below "$PEAK_RSS" "$PEAK_RSS_LIMIT_KIB") (VmRSS sampled every 10 ms)"
  printf '%-32s %9s\n' "  peak over all runs (VmHWM)" "$(mib "$HWM_RSS")"
else
  echo "  peak at concurrency $PEAK_CONCURRENCY: not measured (not among the runs)"
fi

if ((${#ERROR[@]} > 0)); then
  echo >&2
  for key in "${!ERROR[@]}"; do echo "http_rate: $key: ${ERROR[$key]}" >&2; done
fi
exit "$FAILED"
