#!/usr/bin/env bash
# SHA-256 of a 1 GiB file with the page cache warm: sha256_file (1 MiB blocks) beside
# `openssl dgst -sha256` on the same file, OpenSSL over the file's bytes held in memory (the
# in-memory rate the target is judged by) and `openssl speed -evp sha256 -bytes 1048576` (one
# buffer hashed from the cache, for reference). Each rate is given by wall-clock time and by
# processor time (user and system). The targets are judged by wall clock, all three measured
# side by side within a minute; processor time is shown beside it because it stays comparable
# when other work shares the machine (openssl speed counts user time only, so the in-memory
# ratio by processor time leaves out the kernel's copy from the page cache on our side only).
#
# usage: bench/hash.sh <build-dir>
# environment: BENCH_HASH_MIB (default 1024) file size, BENCH_HASH_RUNS (default 3) runs each,
#              best kept.
set -euo pipefail
BENCH_NAME="hash"
# shellcheck source=bench/lib.sh
. "$(dirname "$0")/lib.sh"

BUILD=${1:?usage: hash.sh <build-dir>}
TOOL=$BUILD/bench/hash_bench
MIB=${BENCH_HASH_MIB:-1024}
RUNS=${BENCH_HASH_RUNS:-3}
# Targets: at least this share of openssl dgst's rate and of the in-memory rate.
MIN_DGST_RATIO=1.2
MIN_MEMORY_RATIO=0.95

require_tools openssl
[ -x "$TOOL" ] || fail "$TOOL is missing (run ./dev build)"

bench_tmp hash
FILE=$TMP/export.mp4
head -c $((MIB * 1048576)) /dev/urandom >"$FILE"
cat "$FILE" >/dev/null # warm the page cache
LOAD=$(cut -d' ' -f1 /proc/loadavg)

# openssl dgst: best wall and best processor time over the runs.
best_wall="" best_cpu="" dgst_digest=""
TIMEFORMAT='%R %U %S'
for _ in $(seq "$RUNS"); do
  { time openssl dgst -sha256 -r "$FILE" >"$TMP/dgst"; } 2>"$TMP/time"
  dgst_digest=$(cut -d' ' -f1 "$TMP/dgst")
  read -r real user sys <"$TMP/time"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN {printf "%.3f", u + s}')
  awk -v a="$real" -v b="${best_wall:-1e300}" 'BEGIN {exit !(a < b)}' && best_wall=$real
  awk -v a="$cpu" -v b="${best_cpu:-1e300}" 'BEGIN {exit !(a < b)}' && best_cpu=$cpu
done

# openssl speed reports thousands of bytes per second for 1048576-byte blocks: by user time
# unless -elapsed asks for wall-clock time.
speed() {
  openssl speed "$@" -evp sha256 -bytes 1048576 -seconds 2 2>/dev/null | grep -i '^sha256' |
    tail -n 1 | awk '{print $NF}' | tr -d k
}
# The in-memory rate swings with the machine's clock as much as ours does: the two take turns,
# and the best of each is kept.
ours_wall=1e300 ours_cpu=1e300 memory_wall=0 memory_cpu=0
max() { awk -v a="$1" -v b="$2" 'BEGIN {print (a > b ? a : b)}'; }
min() { awk -v a="$1" -v b="$2" 'BEGIN {print (a < b ? a : b)}'; }
for ((i = 0; i < RUNS; i++)); do
  read -r bytes wall cpu our_digest held < <("$TOOL" "$FILE" 1)
  [ "$our_digest" = "$dgst_digest" ] || fail "digests differ: $our_digest vs $dgst_digest"
  ours_wall=$(min "$ours_wall" "$wall") ours_cpu=$(min "$ours_cpu" "$cpu")
  held_wall=$(min "${held_wall:-1e300}" "$held")
  rate_cpu=$(speed) rate_wall=$(speed -elapsed)
  [ -n "$rate_cpu" ] && [ -n "$rate_wall" ] || fail "cannot read the output of openssl speed"
  memory_cpu=$(max "$memory_cpu" "$rate_cpu") memory_wall=$(max "$memory_wall" "$rate_wall")
done

awk -v bytes="$bytes" -v ow="$ours_wall" -v oc="$ours_cpu" -v dw="$best_wall" -v dc="$best_cpu" \
  -v mw="$memory_wall" -v mc="$memory_cpu" -v hw="$held_wall" -v min_dgst="$MIN_DGST_RATIO" \
  -v min_mem="$MIN_MEMORY_RATIO" -v mib="$MIB" -v load="$LOAD" -v cores="$(nproc)" 'BEGIN {
  m = 1048576
  printf "SHA-256 of a %d MiB file, page cache warm, best of runs (%d cores, load average %s)\n\n",
    mib, cores, load
  printf "%-44s %14s %14s\n", "MiB/s", "by wall clock", "by CPU time"
  printf "%-44s %14.0f %14.0f\n", "sha256_file (1 MiB blocks)", bytes / ow / m, bytes / oc / m
  printf "%-44s %14.0f %14.0f\n", "openssl dgst -sha256 (same file)", bytes / dw / m, bytes / dc / m
  printf "%-44s %14.0f %14.0f\n", "openssl speed -evp sha256 -bytes 1048576", mw * 1000 / m,
    mc * 1000 / m
  printf "%-44s %14.0f %14s\n", "the file'"'"'s bytes held in memory (OpenSSL)", bytes / hw / m, "-"
  printf "\n%-44s %14s %14s\n", "", "by wall clock", "by CPU time"
  r1w = dw / ow; r1c = dc / oc
  r2w = (bytes / ow) / (mw * 1000); r2c = (bytes / oc) / (mc * 1000)
  r3w = hw / ow
  printf "%-44s %14.2f %14.2f   %s (target >= %.1f by wall clock)\n",
    "sha256_file / openssl dgst", r1w, r1c, (r1w >= min_dgst ? "ok" : "MISSED"), min_dgst
  printf "%-44s %14.2f %14s   %s (target >= %.2f by wall clock)\n",
    "sha256_file / bytes held in memory", r3w, "-", (r3w >= min_mem ? "ok" : "MISSED"), min_mem
  printf "%-44s %14.2f %14.2f   (reference)\n", "sha256_file / openssl speed", r2w, r2c
  print "(openssl speed hashes one 1 MiB buffer over and over, from the processor'"'"'s cache; a file'"'"'s"
  print " bytes come from memory. openssl speed by CPU time counts user time only; sha256_file also"
  print " pays the copy from the page cache)"
}'
