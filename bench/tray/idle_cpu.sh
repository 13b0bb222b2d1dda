#!/usr/bin/env bash
# Idle CPU of the real program in each role beside a do-nothing Qt tray program,
# measured in the same run on the same private desktop, buses and sound servers
# (scripts/testenv/tray). Each program runs alone: it settles for 5 s, then its
# CPU time and wake-ups (the run time and switch-ins of all its threads, from
# /proc/PID/task/*/schedstat) are sampled over the window and printed as a
# percentage of one core and per second, with the same figures of its sound
# server in that window; first of all the Host's sound server with no client at
# all, the floor for the programs' sound servers. Never fails on a figure; exits 1
# only when a program ended before its window did.
#
# Usage: bench/tray/idle_cpu.sh KESTROWIN [seconds (60)] [BASELINE]
#   KESTROWIN  the kestrowin executable (build/kestrowin)
#   BASELINE   the do-nothing tray program; by default the one built beside
#              KESTROWIN (build/bench/tray/idle_tray_baseline)
# The icon goes to the StatusNotifierItem tray; KW_IDLE_TRAY=xembed puts it into
# the XEmbed tray host instead. The Host listens on its fixed audio and bridge
# ports: run it in a network namespace of its own (scripts/test does).
set -euo pipefail

usage() { sed -n '2,17s/^# \{0,1\}//p' "$0" >&2; exit 2; }
[ $# -ge 1 ] && [ $# -le 3 ] || usage
exe=$(realpath -- "$1")
window=${2:-60}
baseline=$(realpath -- "${3:-$(dirname "$exe")/bench/tray/idle_tray_baseline}")
tray=${KW_IDLE_TRAY:-sni}
settle=5
[[ $window =~ ^[0-9]+$ ]] && [ "$window" -gt 0 ] || usage
[[ $tray == sni || $tray == xembed ]] || usage
if [ ! -x "$exe" ] || [ ! -x "$baseline" ]; then
  echo "idle_cpu: not executable: $exe or $baseline" >&2
  exit 2
fi

root=$(cd "$(dirname "$0")/../.." && pwd)
testenv=$root/scripts/testenv/tray
# Short: the sound servers' sockets live under it.
dir=$(mktemp -d /tmp/kw-idle-XXXXXX)
program_pid=
sleep_pid=

# A sleep that a signal interrupts: bash runs a trap only once the foreground
# command is done, and the waits here are long.
pause() {
  sleep "$1" &
  sleep_pid=$!
  wait "$sleep_pid"
  sleep_pid=
}

stop_program() {
  local pid=$program_pid i
  [ -n "$pid" ] || return 0
  program_pid=
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 500; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    # A zombie answers kill -0 too; it is reaped by the wait below.
    [ "$(stat_state "$pid")" = Z ] && break
    sleep 0.01
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  if [ -n "$sleep_pid" ]; then
    kill "$sleep_pid" 2>/dev/null || true
    wait "$sleep_pid" 2>/dev/null || true
  fi
  stop_program
  "$testenv" stop "$dir" >/dev/null 2>&1 || true
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The fields of /proc/PID/stat after the command name (which may hold spaces):
# the state first.
stat_fields() { local s; s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1; echo "${s##*) }"; }
stat_state() { stat_fields "$1" | awk '{print $1}'; }
# "<run ns> <switch-ins>" over the live threads of a live process: each switch-in
# of a thread that sleeps between them is one wake-up. Threads that ended in the
# window are missing, which an idle program hardly has.
sched_totals() {
  [ "$(stat_state "$1")" != Z ] || return 1
  cat "/proc/$1/task/"*/schedstat 2>/dev/null | awk '{ns += $1; n += $3} END {print ns + 0, n + 0}'
}
now_ns() { date +%s%N; }

# "<percent of one core> <wake-ups per second>" from two sched_totals over nanoseconds.
rates() {
  awk -v a="$1" -v b="$2" -v ns="$3" 'BEGIN {
    split(a, x, " "); split(b, y, " ")
    printf "%.3f %.1f", (y[1] - x[1]) / ns * 100, (y[2] - x[2]) / (ns / 1e9) }'
}

# Runs one program on the desktop as the given sound server's machine, with the
# settings lines given; sets `figures` to "<program %> <program wake-ups/s> <sound
# server %> <its wake-ups/s>", or to nothing when the program ended early. Not run
# in a subshell, so the exit trap knows the program's PID.
# The sched_totals of the program and of its sound server so far, into
# program_ticks and pulse_ticks; a program that has ended is reported with its log.
ticks_or_fail() {
  program_ticks=$(sched_totals "$program_pid") && pulse_ticks=$(sched_totals "$pulse_pid") &&
    return 0
  echo "idle_cpu: $program exited $1; its log:" >&2
  tail -20 "$dir/log" >&2
  stop_program
  return 1
}

measure() {
  local daemon=$1 program=$2 settings=$3 pulse_pid t0 t1 p0 p1 start end
  figures=
  rm -rf "$dir/by-hand"
  local env_text
  env_text=$("$testenv" env "$dir" "$tray" "$daemon")
  pulse_pid=$(cat "$dir/pulse/$daemon/pid")
  (
    eval "$env_text"
    mkdir -p "$XDG_CONFIG_HOME/Quorvane"
    printf '[General]\n%s' "$settings" >"$XDG_CONFIG_HOME/Quorvane/Kestrowin.ini"
    cd "$HOME"
    exec "$program" </dev/null
  ) >"$dir/log" 2>&1 &
  program_pid=$!
  pause "$settle"
  ticks_or_fail "while settling" || return 1
  t0=$program_ticks p0=$pulse_ticks start=$(now_ns)
  pause "$window"
  ticks_or_fail "during the window" || return 1
  t1=$program_ticks p1=$pulse_ticks
  end=$(now_ns)
  stop_program
  figures="$(rates "$t0" "$t1" $((end - start))) $(rates "$p0" "$p1" $((end - start)))"
}

# The Host's sound server alone for a window, nothing else connected: sets
# `figures` to "- - <sound server %> <its wake-ups/s>".
measure_server() {
  local pulse_pid start end p0 p1
  pulse_pid=$(cat "$dir/pulse/$1/pid")
  pause "$settle"
  p0=$(sched_totals "$pulse_pid") start=$(now_ns)
  pause "$window"
  p1=$(sched_totals "$pulse_pid") end=$(now_ns)
  figures="- - $(rates "$p0" "$p1" $((end - start)))"
}

"$testenv" start "$dir" >/dev/null
echo "idle_cpu: ${window} s window after ${settle} s settling, tray over $tray"

failed=0
measure_server Host
server=$figures
measure Sender "$baseline" "" || failed=1
base=$figures
measure Sender "$exe" "KestrowinRole=0"$'\n' || failed=1
sender=$figures
measure Host "$exe" "KestrowinRole=1"$'\n' || failed=1
host=$figures

row() {
  local name=$1 figures=$2 is_base=${3:-} own wakes sound sound_wakes
  [ -n "$figures" ] || { printf '%-34s %12s\n' "$name" "did not run"; return; }
  read -r own wakes sound sound_wakes <<<"$figures"
  awk -v name="$name" -v own="$own" -v wakes="$wakes" -v sound="$sound" \
    -v sound_wakes="$sound_wakes" -v base="${base%% *}" -v is_base="$is_base" 'BEGIN {
    if (own == "-") { wakes = "-"; ratio = "" }
    else if (is_base) ratio = "(base)"
    else if (base > 0) ratio = sprintf("%.2fx", own / base)
    else ratio = "-"
    if (own != "-") { own = sprintf("%.3f %%", own); wakes = sprintf("%.1f", wakes) }
    printf "%-34s %11s  %8s  %10s  %12.3f %%  %10.1f\n", name, own, ratio, wakes, sound,
      sound_wakes }'
}
printf '%-34s %11s  %8s  %10s  %14s  %10s\n' "" "CPU, 1 core" "vs base" "wake-ups/s" \
  "sound server" "wake-ups/s"
row "Host's sound server, no client" "$server"
row "do-nothing Qt tray (baseline)" "$base" base
row "kestrowin, Sender role" "$sender"
row "kestrowin, Host role" "$host"
echo "goal: < 0.5 % of one core for each role, its sound server near the one with no client"
exit "$failed"
