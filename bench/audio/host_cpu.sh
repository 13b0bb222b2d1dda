#!/usr/bin/env bash
# CPU of a headless Host and of its sound server, idle and while it plays a stream,
# on a private PulseAudio daemon and on a private PipeWire session (pipewire,
# WirePlumber and pipewire-pulse, counted together), in the same run. The stream is
# what a Sender sends: one datagram of 10 ms (a 440 Hz tone) every 10 ms to
# 127.0.0.1:18995, from a small sender in this script. Each figure is the run time
# of all threads over the window (/proc/PID/task/*/schedstat), as a percentage of
# one core, after 3 s of settling. Never fails on a figure; exits 1 when a program
# ended before its window did.
#
# Usage: bench/audio/host_cpu.sh KESTROWIN [seconds (20)]
# The Host takes the fixed audio and bridge ports: run it in a network namespace
# of its own (scripts/test does).
set -euo pipefail

[ $# -ge 1 ] && [ $# -le 2 ] || { sed -n '2,13s/^# \{0,1\}//p' "$0" >&2; exit 2; }
exe=$(realpath -- "$1")
window=${2:-20}
settle=3
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mktemp -d /tmp/kw-host-cpu-XXXXXX)
host_pid=
sender_pid=
server_script=

stop_pid() {
  local pid=$1 i
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 300; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop_pid "$sender_pid"
  stop_pid "$host_pid"
  [ -z "$server_script" ] || "$server_script" stop "$dir/server" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Run time in nanoseconds of every thread of the given processes.
run_ns() {
  local pid total=0 ns
  for pid in "$@"; do
    ns=$(cat "/proc/$pid/task/"*/schedstat 2>/dev/null | awk '{ns += $1} END {print ns + 0}')
    total=$((total + ns))
  done
  echo "$total"
}
percent() { awk -v a="$1" -v b="$2" -v ns="$3" 'BEGIN { printf "%.2f", (b - a) / ns * 100 }'; }

# "<Host %> <sound server %>" over one window.
window_figures() {
  local server_pids=$1 h0 s0 t0 h1 s1 t1
  sleep "$settle"
  kill -0 "$host_pid" 2>/dev/null || return 1
  # shellcheck disable=SC2086
  h0=$(run_ns "$host_pid") s0=$(run_ns $server_pids) t0=$(date +%s%N)
  sleep "$window"
  kill -0 "$host_pid" 2>/dev/null || return 1
  # shellcheck disable=SC2086
  h1=$(run_ns "$host_pid") s1=$(run_ns $server_pids) t1=$(date +%s%N)
  echo "$(percent "$h0" "$h1" $((t1 - t0))) $(percent "$s0" "$s1" $((t1 - t0)))"
}

send_stream() {
  exec python3 -c '
import math, socket, struct, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
seq, n, t = 1, 0, time.monotonic()
while True:
    samples = [int(8000 * math.sin(2 * math.pi * 440 * (n + i) / 48000)) for i in range(480)]
    n += 480
    s.sendto(b"2NIWRTSK" + struct.pack("<II", seq, 48000) + struct.pack("<480h", *samples),
             ("127.0.0.1", 18995))
    seq += 1
    t += 0.01
    time.sleep(max(0.0, t - time.monotonic()))
'
}

# One sound server: prints its row, or says which program ended early.
measure() {
  local name=$1 idle streaming server_pids
  server_script=$root/scripts/testenv/$name
  "$server_script" start "$dir/server" Host >/dev/null
  if [ "$name" = pipewire ]; then
    server_pids=$(awk '{print $2}' "$dir/server/Host/pids" | tr '\n' ' ')
  else
    server_pids=$(cat "$dir/server/Host/pid")
  fi
  mkdir -p "$dir/home/.config/Quorvane"
  printf '[General]\nKestrowinRole=1\n' >"$dir/home/.config/Quorvane/Kestrowin.ini"
  (
    export HOME=$dir/home XDG_CONFIG_HOME=$dir/home/.config
    export PULSE_SERVER=unix:$dir/server/Host/native
    export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$dir/no-system-bus
    unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
    exec "$exe" --headless </dev/null
  ) >"$dir/host.log" 2>&1 &
  host_pid=$!
  if ! idle=$(window_figures "$server_pids"); then
    echo "host_cpu: the Host ended; its log:" >&2
    tail -20 "$dir/host.log" >&2
    return 1
  fi
  send_stream &
  sender_pid=$!
  if ! streaming=$(window_figures "$server_pids"); then
    echo "host_cpu: the Host ended while streaming; its log:" >&2
    tail -20 "$dir/host.log" >&2
    return 1
  fi
  stop_pid "$sender_pid"
  sender_pid=
  stop_pid "$host_pid"
  host_pid=
  "$server_script" stop "$dir/server" >/dev/null
  server_script=
  read -r host_idle server_idle <<<"$idle"
  read -r host_streaming server_streaming <<<"$streaming"
  printf '%-11s %9s %%  %9s %%  %12s %%  %12s %%\n' "$name" "$host_idle" "$host_streaming" \
    "$server_idle" "$server_streaming"
}

echo "host_cpu: a headless Host, ${window} s windows after ${settle} s settling, % of one core"
printf '%-11s %11s  %11s  %14s  %14s\n' "" "Host idle" "streaming" "server idle" "streaming"
failed=0
measure pulse || failed=1
measure pipewire || failed=1
exit "$failed"
