#!/usr/bin/env bash
# Transfer limits, the pause of returns and a schedule turning over, measured on the stand-in
# platform's side: it runs with --timeline and records when each body's bytes moved (uploads as
# it reads them, downloads as its writes return), and bench/timeline.py works out the figures.
# For downloads the platform then sends through a 32 KiB socket send buffer, so the moment a
# write returns is the moment the bytes went on the line to the service, not megabytes ahead of
# it in the kernel's buffer.
#
#  1. Under each limit (1, 8 and 32 MiB/s) a return upload and a handoff's source download of
#     about 20 s each: the mean rate (first byte to last) within +-5 % of the limit, and no 1-s
#     window more than 20 % above it.
#  2. Service CPU time per GiB (ticks of /proc/PID/stat from the export's arrival to the end of
#     its upload, its SHA-256 included) of each limited return against a return of the same
#     export without limit (the same size, so the costs of any return weigh alike), and of a
#     large return without limit for reference.
#  3. A pause: from the moment POST /v1/pause was sent to the last byte the platform got, and
#     from the moment POST /v1/resume was sent to the arrival of the next upload request, each
#     within 1 s; the export then arrives whole.
#  4. A schedule entry beginning at the next full minute (local time, at least 25 s away) under
#     a return at 2 MiB/s: the rate goes to 8 MiB/s within 1 s of the minute.
#
# usage: bench/limits.sh <build-dir>
# environment: BENCH_LIMITS_MIB (default "1 8 32") the limits in MiB/s,
#              BENCH_LIMITS_SECONDS (default 20) length of each limited transfer,
#              BENCH_LIMITS_REFERENCE_MIB (default 1024) size of the return without limit,
#              BENCH_LIMITS_SCHEDULE (default 1; 0 leaves the schedule test out), PYTHON.
set -euo pipefail
BENCH_NAME=limits
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"

BUILD=${1:?usage: limits.sh <build-dir>}
BRIDGE=$BUILD/agent/tsly-jianying-bridge
LIMITS_MIB=${BENCH_LIMITS_MIB:-"1 8 32"}
TRANSFER_SECONDS=${BENCH_LIMITS_SECONDS:-20}
REFERENCE_MIB=${BENCH_LIMITS_REFERENCE_MIB:-1024}
SCHEDULE=${BENCH_LIMITS_SCHEDULE:-1}
TIMELINE="$PYTHON $BENCH_LIB_DIR/timeline.py"
# Targets: mean within this share of the limit, 1-s windows at most this share above it; the
# pause and the schedule within this many seconds.
MEAN_TOLERANCE=0.05
WINDOW_TOLERANCE=0.20
REACTION_SECONDS=1.0

require_tools curl "$PYTHON"
[ -x "$BRIDGE" ] || fail "$BRIDGE is missing (run ./dev build)"
for mib in $LIMITS_MIB; do [[ $mib =~ ^[1-9][0-9]*$ ]] || fail "BENCH_LIMITS_MIB: '$mib'"; done
[[ $TRANSFER_SECONDS =~ ^[1-9][0-9]*$ ]] || fail "BENCH_LIMITS_SECONDS must be a whole number"

bench_tmp limits

start_platform "$TMP/platform" --discard-uploads --timeline
[ -n "$PLATFORM_PORT" ] || fail "the stand-in platform did not start: $(cat "$TMP/platform/err")"
PLATFORM=http://127.0.0.1:$PLATFORM_PORT
RETURN_PATH=/api/projects/p1/jianying-handoffs/h-bench/return
CLOCK_TICKS=$(getconf CLK_TCK)
LOAD=$(cut -d' ' -f1 /proc/loadavg)

now() { date +%s.%N; }
calc() { awk "BEGIN {print $1}"; }
timelines() { curl -sf "$PLATFORM/control/timelines" >"$TMP/timelines.json"; }
uploads_done() { grep -c . "$TMP/platform/record/uploads.jsonl" || true; }
uploads_more_than() { (($(uploads_done) > $1)); }
service_ticks() { awk '{print $14 + $15}' "/proc/$BRIDGE_PID/stat"; }

# The exports: random bytes, made once; each round links one under a new name into the
# export folder, as an editor's rename of a finished file.
mkdir -p "$TMP/exports"
make_export() { # name MiB
  [ -f "$TMP/exports/$1" ] || head -c $(($2 * 1048576)) /dev/urandom >"$TMP/exports/$1"
}

# (Re)starts the service in a folder of its own with the further config keys `extra` (JSON),
# and creates the handoff h-bench that the returns belong to.
SERVICE_COUNT=0
BRIDGE_PID=""
service_with() {
  local extra=$1
  if [ -n "$BRIDGE_PID" ]; then
    kill -TERM "$BRIDGE_PID" 2>/dev/null || true
    wait "$BRIDGE_PID" 2>/dev/null || true
  fi
  SERVICE_COUNT=$((SERVICE_COUNT + 1))
  BRIDGE_DIR=$TMP/bridge-$SERVICE_COUNT
  BRIDGE_PORT=$(free_ports 1)
  start_bridge "$BRIDGE_DIR" "$BRIDGE_DIR/workspace" "$BRIDGE_PORT" "$("$PYTHON" -c '
import json, sys
config = {"platform_base_url": sys.argv[1], "access_token": "bench-token",
          "export_poll_seconds": 0.5, "export_stable_seconds": 2.0}
config.update(json.loads(sys.argv[2]))
print(json.dumps(config))' "$PLATFORM" "$extra")"
  wait_ready bridge "$BRIDGE_PID" "$BRIDGE_PORT" 300 || {
    show_logs "$BRIDGE_DIR/err"
    fail "the service did not start"
  }
  curl -sf -o /dev/null -H 'Content-Type: application/json' \
    --data-binary '{"handoffId": "h-bench", "projectId": "p1", "taskId": "t1", "sourceNodeId": "n1",
    "sourceVersionId": "v1", "sourceMediaUrl": "/gen/16/source.mp4", "createdBy": "bench",
    "handoffToken": "hand-token"}' "http://127.0.0.1:$BRIDGE_PORT/v1/handoffs" ||
    fail "the handoff could not be created: $(tail -n 5 "$BRIDGE_DIR/err")"
}

control() { # route body: prints the HTTP status
  curl -s -o /dev/null -w '%{http_code}' -H "X-Bridge-Control: $(cat "$BRIDGE_DIR/control-token")" \
    -H 'Content-Type: application/json' --data-binary "$2" "http://127.0.0.1:$BRIDGE_PORT$1"
}

# Links export `name` into the export folder as take `take` and waits (up to `limit` seconds)
# until the platform has it whole; sets ROUND_TICKS to the service's CPU ticks meanwhile.
TAKE=0
return_round() { # name limit
  local before ticks deadline
  TAKE=$((TAKE + 1))
  before=$(uploads_done)
  ticks=$(service_ticks)
  ln "$TMP/exports/$1" "$BRIDGE_DIR/workspace/exports/h-bench__take$TAKE.mp4"
  wait_until "$2" 0.1 "the return of $1 took over $2 s" uploads_more_than "$before"
  ROUND_TICKS=$(($(service_ticks) - ticks))
  check_arrival "$1"
}

# Fails unless the platform's last upload is export `name`, whole.
check_arrival() {
  local want got
  want=$(sha256sum "$TMP/exports/$1" | cut -d' ' -f1)
  got=$(tail -n 1 "$TMP/platform/record/uploads.jsonl" |
    "$PYTHON" -c 'import json, sys; print(json.load(sys.stdin)["sha256"])')
  [ "$want" = "$got" ] || fail "the return of $1 arrived damaged"
}

# A handoff whose source has `bytes` bytes; fails unless the service stored them all.
DOWNLOADS=0
download_round() {
  local bytes=$1 id code
  DOWNLOADS=$((DOWNLOADS + 1))
  id=h-download-$DOWNLOADS
  code=$(curl -s -o "$TMP/reply.json" -w '%{http_code}' -H 'Content-Type: application/json' \
    --data-binary "{\"handoffId\": \"$id\", \"projectId\": \"p1\", \"taskId\": \"t1\",
      \"sourceNodeId\": \"n1\", \"sourceVersionId\": \"v1\", \"createdBy\": \"bench\",
      \"sourceMediaUrl\": \"/gen/$bytes/src.mp4\"}" "http://127.0.0.1:$BRIDGE_PORT/v1/handoffs")
  local stored
  stored=$(stat -c %s "$BRIDGE_DIR/workspace/handoffs/$id/source/src.mp4" 2>/dev/null || echo none)
  if [ "$code" != 201 ] || [ "$stored" != "$bytes" ]; then
    fail "the download of $bytes bytes: answer $code, $stored bytes stored"
  fi
  rm -rf "$BRIDGE_DIR/workspace/handoffs/$id"
}

# Runs `condition...` every `step` seconds until it succeeds; fails with `message` once
# `limit` seconds have passed.
wait_until() { # limit step message condition...
  local deadline=$((SECONDS + $1)) step=$2 message=$3
  shift 3
  until "$@"; do
    ((SECONDS < deadline)) || fail "$message"
    sleep "$step"
  done
}
MISSED=0
note() { # a result line; counts a MISSED
  echo "$1"
  case "$1" in *MISSED*) MISSED=$((MISSED + 1)) ;; esac
}

echo "Transfer limits on 127.0.0.1, measured by the stand-in platform's timeline of each body"
echo "($(nproc) cores, load average $LOAD at the start: other work on the machine spoils figures)"
echo

# ---- returns without limit: the reference CPU time per GiB ----------------------------------
# The fewest ticks of two returns of export `name` without limit, per GiB.
declare -A FREE_CPU=()
free_returns() { # name MiB
  local best="" _
  for _ in 1 2; do
    return_round "$1" 600
    if [ -z "$best" ] || ((ROUND_TICKS < best)); then best=$ROUND_TICKS; fi
  done
  FREE_CPU[$1]=$(calc "$best / $CLOCK_TICKS / ($2 / 1024)")
}
service_with '{}'
make_export reference "$REFERENCE_MIB"
free_returns reference "$REFERENCE_MIB"
REFERENCE_CPU=${FREE_CPU[reference]}
timelines
read -r ref_rate _ <<<"$($TIMELINE rate "$TMP/timelines.json" upload "$RETURN_PATH")"
for mib in $LIMITS_MIB; do
  make_export "limited-$mib" $((mib * TRANSFER_SECONDS))
  free_returns "limited-$mib" $((mib * TRANSFER_SECONDS))
done

# ---- rates and CPU under each limit ---------------------------------------------------------
rates_line() { # direction limit-MiB path
  local mean worst bytes seconds complete limit=$(($2 * 1048576))
  read -r mean worst bytes seconds complete <<<"$($TIMELINE rate "$TMP/timelines.json" "$1" "$3")"
  [ "$complete" = 1 ] || fail "the $1 under $2 MiB/s did not complete"
  awk -v d="$1" -v l="$2" -v lim="$limit" -v m="$mean" -v w="$worst" -v s="$seconds" \
    -v mt="$MEAN_TOLERANCE" -v wt="$WINDOW_TOLERANCE" 'BEGIN {
    dm = m / lim - 1; dw = w / lim - 1
    printf "%-8s %3d MiB/s  %6.1f s  mean %7.3f MiB/s %+6.1f %%  %-6s  worst 1-s window %7.3f MiB/s %+6.1f %%  %s\n",
      d, l, s, m / 1048576, dm * 100, (dm >= -mt && dm <= mt ? "ok" : "MISSED"),
      w / 1048576, dw * 100, (dw <= wt ? "ok" : "MISSED")
  }'
}

echo "Rates under a limit, about ${TRANSFER_SECONDS} s each (targets: mean within +-5 %, no 1-s window over +20 %)"
CPU_LINES=()
for mib in $LIMITS_MIB; do
  service_with "{\"upload_limit_kib\": $((mib * 1024)), \"download_limit_kib\": $((mib * 1024))}"
  size=$((mib * TRANSFER_SECONDS))
  return_round "limited-$mib" $((TRANSFER_SECONDS * 3 + 60))
  cpu=$(calc "$ROUND_TICKS / $CLOCK_TICKS / ($size / 1024)")
  # One tick more or less is the resolution of the figure.
  tick=$(calc "1 / $CLOCK_TICKS / ($size / 1024)")
  CPU_LINES+=("$mib $cpu $tick")
  timelines
  note "$(rates_line upload "$mib" "$RETURN_PATH")"
  download_round $((size * 1048576))
  timelines
  note "$(rates_line download "$mib" "/gen/$((size * 1048576))/src.mp4")"
done
echo

echo "Service CPU seconds per GiB of a return (user + system, export arrives -> upload complete)"
printf '%-28s %8.2f   (%.0f MiB/s, best of 2)\n' "$REFERENCE_MIB MiB without limit" \
  "$REFERENCE_CPU" "$(calc "$ref_rate / 1048576")"
for line in "${CPU_LINES[@]}"; do
  read -r mib cpu tick <<<"$line"
  note "$(awk -v m="$mib" -v s=$((mib * TRANSFER_SECONDS)) -v c="$cpu" \
    -v r="${FREE_CPU[limited-$mib]}" -v t="$tick" 'BEGIN {
    printf "%-28s %8.2f   without limit %.2f (best of 2), +-%.2f (one tick)  %s (target no more)\n",
      sprintf("%d MiB at %d MiB/s", s, m), c, r, t, (c <= r + t ? "ok" : "MISSED")
  }')"
done
echo

# ---- pause and resume -------------------------------------------------------------------------
PAUSE_MIB=8
service_with "{\"upload_limit_kib\": $((PAUSE_MIB * 1024))}"
make_export paused 64
curl -sf -o /dev/null -X POST "$PLATFORM/control/clear"
TAKE=$((TAKE + 1))
ln "$TMP/exports/paused" "$BRIDGE_DIR/workspace/exports/h-bench__take$TAKE.mp4"
# The upload's progress at the platform: sets LAST_BYTE (its time), ENDED (0/1) and BYTES.
upload_progress() {
  timelines
  read -r LAST_BYTE ENDED BYTES <<<"$($TIMELINE last "$TMP/timelines.json" upload "$RETURN_PATH" \
    2>/dev/null || echo "0 0 0")"
}
under_way() { upload_progress && ((BYTES >= 2 * PAUSE_MIB * 1048576)); }
upload_ended() { upload_progress && [ "$ENDED" = 1 ]; }
# Whether the status shows an export waiting as paused; sets WAITS to their number and how
# many of them count a failed attempt.
shows_paused() {
  curl -sf "http://127.0.0.1:$BRIDGE_PORT/v1/status" >"$TMP/status.json" || return 1
  WAITS=$("$PYTHON" -c '
import json, sys
def walk(v):
    if isinstance(v, dict):
        if v.get("reason") == "paused":
            yield v
        for x in v.values():
            yield from walk(x)
    elif isinstance(v, list):
        for x in v:
            yield from walk(x)
found = list(walk(json.load(open(sys.argv[1]))))
print(len(found), sum(1 for w in found if w.get("attempts")))' "$TMP/status.json")
  [ "${WAITS%% *}" != 0 ]
}
# Whether an upload request came after the first `requests_before` requests; sets NEXT_REQUEST
# to its arrival time.
next_upload() {
  NEXT_REQUEST=$(curl -sf "$PLATFORM/control/requests" | "$PYTHON" -c '
import json, sys
new = [r for r in json.load(sys.stdin)[int(sys.argv[1]):] if r["path"] == sys.argv[2]]
print("%.6f" % new[0]["time"] if new else "")' "$requests_before" "$RETURN_PATH")
  [ -n "$NEXT_REQUEST" ]
}
# Under way for about 2 s first.
wait_until 60 0.1 "the return to be paused did not get under way" under_way
paused_at=$(now)
status=$(control /v1/pause '{}')
[ "$status" = 204 ] || fail "POST /v1/pause answered $status"
wait_until 30 0.1 "the platform's upload did not end within 30 s of the pause" upload_ended
last_byte=$LAST_BYTE
# The export then waits as paused, with no failed attempt.
wait_until 10 0.1 "the status did not show the export waiting as paused" shows_paused
[ "${WAITS##* }" = 0 ] || fail "the paused export counts a failed attempt"
requests_before=$(curl -sf "$PLATFORM/control/requests" |
  "$PYTHON" -c 'import json, sys; print(len(json.load(sys.stdin)))')
before=$(uploads_done)
resumed_at=$(now)
status=$(control /v1/resume '{}')
[ "$status" = 204 ] || fail "POST /v1/resume answered $status"
wait_until 30 0.05 "no new upload within 30 s of the resume" next_upload
next_request=$NEXT_REQUEST
wait_until 120 0.1 "the export was not sent after the resume" uploads_more_than "$before"
check_arrival paused
echo "Pause and resume of a return at $PAUSE_MIB MiB/s (sent whole after the resume, no failed attempt)"
note "$(awk -v p="$paused_at" -v l="$last_byte" -v r="$resumed_at" -v n="$next_request" \
  -v t="$REACTION_SECONDS" 'BEGIN {
  printf "pause sent -> last byte at the platform      %6.3f s   %s (target within %.0f s)\n",
    l - p, (l - p <= t ? "ok" : "MISSED"), t }')"
note "$(awk -v r="$resumed_at" -v n="$next_request" -v t="$REACTION_SECONDS" 'BEGIN {
  printf "resume sent -> next upload request arrives   %6.3f s   %s (target within %.0f s)\n",
    n - r, (n - r <= t ? "ok" : "MISSED"), t }')"
echo

# ---- a schedule turning over mid-transfer ---------------------------------------------------
if [ "$SCHEDULE" != 0 ]; then
  BEFORE_KIB=2048 AFTER_KIB=8192
  # The first full minute at least 25 s away, and the schedule entry "daily HH:MM-HH:MM" from
  # it for two minutes, in local time.
  read -r boundary entry <<<"$("$PYTHON" -c '
import time
b = (int(time.time() + 25) // 60 + 1) * 60
print(b, time.strftime("%H:%M", time.localtime(b)) + "-" + time.strftime("%H:%M", time.localtime(b + 120)))')"
  service_with "{\"upload_limit_kib\": $BEFORE_KIB,
    \"bandwidth_schedule\": \"daily $entry up=$AFTER_KIB\"}"
  # The return begins about 9 s before the minute (2 s of settling first) and ends about 12 s
  # after it.
  make_export scheduled $(((BEFORE_KIB * 9 + AFTER_KIB * 12) / 1024))
  curl -sf -o /dev/null -X POST "$PLATFORM/control/clear"
  wait_for=$(calc "$boundary - 12 - $(now)")
  awk -v w="$wait_for" 'BEGIN {exit !(w > 0)}' && sleep "$wait_for"
  return_round scheduled 120
  timelines
  read -r moment rate_before rate_after <<<"$($TIMELINE change "$TMP/timelines.json" upload \
    "$RETURN_PATH" "$boundary" $((BEFORE_KIB * 1024)) $((AFTER_KIB * 1024)))"
  echo "Schedule entry \"daily $entry up=$AFTER_KIB\" over a limit of $BEFORE_KIB KiB/s, under a return"
  note "$(awk -v m="$moment" -v b="$rate_before" -v a="$rate_after" -v t="$REACTION_SECONDS" \
    -v bk="$BEFORE_KIB" -v ak="$AFTER_KIB" 'BEGIN {
    printf "rate before %.2f MiB/s (limit %.0f), after %.2f MiB/s (limit %.0f)\n",
      b / 1048576, bk / 1024, a / 1048576, ak / 1024
    if (m == "none") { print "rate change after the minute                   none   MISSED (target within 1 s)"; exit }
    printf "rate change after the minute                %+6.3f s   %s (target within %.0f s)\n",
      m, (m >= -t && m <= t ? "ok" : "MISSED"), t }')"
fi

echo
echo "$MISSED target(s) missed"
