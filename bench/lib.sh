# Shell helpers shared by the benchmark sections; each section sets BENCH_NAME (the prefix of
# its messages) and sources this file: . "$(dirname "$0")/lib.sh"
# shellcheck shell=bash

BENCH_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PYTHON=${PYTHON:-python3}

fail() {
  echo "$BENCH_NAME: $*" >&2
  exit 1
}

# The median of the figures given (the lower middle one of an even count; empty when there are
# none).
median() {
  printf '%s\n' "$@" | sort -g | awk 'NF {v[++n] = $1} END {if (n) print v[int((n + 1) / 2)]}'
}

# Fails unless every named program can be found.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || fail "'$tool' is missing (./dev setup installs it)"
  done
}

# Creates the temporary folder TMP (tsly-bench-<kind>.XXXXXX) and removes it on exit, after
# stopping the section's servers and samplers.
bench_tmp() {
  TMP=$(mktemp -d "${TMPDIR:-/tmp}/tsly-bench-$1.XXXXXX")
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Stops every server and sampler this script started: its jobs still running, so a pid that
# has ended (and might belong to someone else by now) is never signalled.
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  local pid pids
  pids=$(jobs -p)
  for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $pids; do
    for _ in {1..50}; do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$TMP"
}

# Prints the log files of a server that failed, so its own message reaches the reader.
show_logs() {
  local f
  for f in "$@"; do
    [ -s "$f" ] && { echo "--- $f" >&2; tail -n 20 "$f" >&2; }
  done
  return 0
}

# Prints `count` distinct free loopback ports on one line.
free_ports() {
  "$PYTHON" -c '
import socket, sys
socks = [socket.socket() for _ in range(int(sys.argv[1]))]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])
' "$1"
}

# Waits until GET /health on `port` answers, while process `pid` is alive; `tries` (default
# 100) looks 0.1 s apart.
wait_ready() {
  local name=$1 pid=$2 port=$3 tries=${4:-100} try
  for ((try = 0; try < tries; try++)); do
    kill -0 "$pid" 2>/dev/null || return 1
    curl -sf -o /dev/null "http://127.0.0.1:$port/health" && return 0
    sleep 0.1
  done
  echo "$BENCH_NAME: $name did not answer on port $port within $((tries / 10)) s" >&2
  return 1
}

# Starts the service with its own config, HOME and logs in folder `dir` (config.json, home/,
# out, err), over workspace `workspace` on `port`; `extra` is a JSON object of further config
# keys. Sets BRIDGE_PID.
start_bridge() {
  local dir=$1 workspace=$2 port=$3 extra=${4:-'{}'}
  mkdir -p "$dir/home"
  "$PYTHON" -c 'import json, sys
config = {"workspace_dir": sys.argv[1], "listen_port": int(sys.argv[2])}
config.update(json.loads(sys.argv[3]))
json.dump(config, open(sys.argv[4], "w"))' "$workspace" "$port" "$extra" "$dir/config.json"
  env -u LOCALAPPDATA -u XDG_CONFIG_HOME -u USERPROFILE -u APPDATA -u PROGRAMFILES \
    HOME="$dir/home" "$BRIDGE" --config "$dir/config.json" >"$dir/out" 2>"$dir/err" &
  # shellcheck disable=SC2034  # read by the sections
  BRIDGE_PID=$!
}

# Starts the stand-in platform with folder `dir` (media/, record/, out, err) and any further
# options, and waits up to 30 s for its READY line (a loaded machine may take seconds to start
# an interpreter). Sets PLATFORM_PID, and PLATFORM_PORT (empty when it did not start).
start_platform() {
  local dir=$1
  shift
  mkdir -p "$dir/media" "$dir/record"
  "$PYTHON" "$BENCH_LIB_DIR/../tools/platform_server.py" --port 0 --root "$dir/media" \
    --record "$dir/record" "$@" >"$dir/out" 2>"$dir/err" &
  PLATFORM_PID=$!
  for _ in {1..300}; do
    grep -q '^READY ' "$dir/out" 2>/dev/null && break
    kill -0 "$PLATFORM_PID" 2>/dev/null || break
    sleep 0.1
  done
  # shellcheck disable=SC2034  # read by the sections
  PLATFORM_PORT=$(awk '/^READY / {print $2}' "$dir/out")
}

# Prints field `key` (VmRSS, VmHWM) of process `pid` in KiB.
status_kib() {
  local key value _
  while read -r key value _; do
    [ "$key" = "$2:" ] && { echo "$value"; return 0; }
  done <"/proc/$1/status"
  return 1
}

# Samples VmRSS of `pid` every `interval` seconds and keeps the largest value in file `out`
# (KiB), until the process ends or the sampler is stopped. `read -t` on a fifo that never gets
# data is the pause, so the sampler starts no processes. Each sampler makes a fifo of its own and
# removes its name once open, so samplers may run one after another or side by side.
sample_peak_rss() {
  local pid=$1 out=$2 interval=$3 peak=0 key value tick fifo="$TMP/tick.$BASHPID"
  mkfifo "$fifo"
  exec {tick}<>"$fifo"
  rm -f "$fifo"
  while [ -r "/proc/$pid/status" ]; do
    while read -r key value _; do
      if [ "$key" = VmRSS: ]; then
        if ((value > peak)); then
          peak=$value
          echo "$peak" >"$out"
        fi
        break
      fi
    done <"/proc/$pid/status" 2>/dev/null || true
    read -r -t "$interval" -u "$tick" _ || true
  done
}

# Stops a sampler started in the background.
stop_sampler() {
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
