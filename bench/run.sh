#!/usr/bin/env bash
# Runs the benchmark sections in turn; each prints its figures beside their anchors.
#
# usage: bench/run.sh <build-dir> [section...]     (./dev bench [section...])
#
# A section <name> is the script bench/<name>.sh, called with the build folder; without a
# script, the Google Benchmark program <build-dir>/bench/<name>_bench is run when it was built.
# A section script exits 0 when it ran, 77 when it had to skip (it says why), anything else
# when it failed; a failed section does not stop the others, but makes the exit status 1.
set -uo pipefail

SECTIONS=(
  http_rate
  layout
  text
  hash
  upload
  scan
  download
  limits
)

HERE=$(cd "$(dirname "$0")" && pwd)
SKIP=77

usage() {
  echo "usage: bench/run.sh <build-dir> [section...]"
  echo "sections: ${SECTIONS[*]}"
}

[ $# -ge 1 ] || { usage >&2; exit 2; }
case "$1" in
  -h | --help) usage; exit 0 ;;
esac
BUILD=$(cd "$1" 2>/dev/null && pwd) || { echo "bench: no build folder '$1'" >&2; exit 2; }
shift

chosen=("${SECTIONS[@]}")
if [ $# -gt 0 ]; then
  for name in "$@"; do
    known=0
    for s in "${SECTIONS[@]}"; do [ "$s" = "$name" ] && known=1; done
    if [ "$known" = 0 ]; then
      echo "bench: unknown section '$name' (sections: ${SECTIONS[*]})" >&2
      exit 2
    fi
  done
  chosen=("$@")
fi

# A Ctrl+C ends the whole run, not only the section it hit.
trap 'echo; echo "bench: interrupted" >&2; exit 130' INT
trap 'exit 143' TERM

run_section() {
  local name=$1
  if [ -f "$HERE/$name.sh" ]; then
    bash "$HERE/$name.sh" "$BUILD"
  elif [ -x "$BUILD/bench/${name}_bench" ]; then
    "$BUILD/bench/${name}_bench"
  else
    echo "skipped: neither bench/$name.sh nor $BUILD/bench/${name}_bench exists (not built yet?)"
    return "$SKIP"
  fi
}

declare -A outcome=()
failed=0
for name in "${chosen[@]}"; do
  echo "== $name $(printf '=%.0s' $(seq 1 $((70 - ${#name}))))"
  start=$SECONDS
  run_section "$name"
  status=$?
  elapsed=$((SECONDS - start))
  case "$status" in
    0) outcome[$name]="ok (${elapsed} s)" ;;
    "$SKIP") outcome[$name]="skipped" ;;
    130) exit 130 ;;
    *)
      outcome[$name]="FAILED (exit status $status, ${elapsed} s)"
      failed=1
      echo "bench: section $name failed with exit status $status (its error is above)" >&2
      ;;
  esac
  echo
done

echo "== summary $(printf '=%.0s' $(seq 1 63))"
for name in "${chosen[@]}"; do printf '%-16s %s\n' "$name" "${outcome[$name]}"; done
exit "$failed"
