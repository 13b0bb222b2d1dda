#!/usr/bin/env bash
# Idle CPU of the real program in each role beside a do-nothing Qt tray program,
# measured in the same run on the same private desktop, buses and sound servers
# (scripts/testenv/tray). Each program runs alone: it settles for 5 s, then its
# CPU time (utime + stime of /proc/PID/stat, all threads) is sampled over the
# window and printed as a percentage of one core, with the CPU its sound server
# spent in the same window. Never fails on a figure; exits 1 only when a program
# ended before its window did.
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
hz=$(getconf CLK_TCK)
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
# the state first, utime 12th, stime 13th.
stat_fields() { local s; s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1; echo "${s##*) }"; }
stat_state() { stat_fields "$1" | awk '{print $1}'; }
cpu_ticks() { stat_fields "$1" | awk '$1 == "Z" {exit 1} {print $12 + $13}'; }
now_ns() { date +%s%N; }

# Percent of one core from clock ticks over nanoseconds.
percent() {
  awk -v t="$1" -v ns="$2" -v hz="$hz" 'BEGIN {printf "%.3f", t / hz / (ns / 1e9) * 100}'
}

# Runs one program on the desktop as the given sound server's machine, with the
# settings lines given; sets `figures` to "<program %> <sound server %>", or to
# nothing when the program ended early. Not run in a subshell, so the exit trap
# knows the program's PID.
# The CPU ticks of the program and of its sound server so far, into program_ticks
# and pulse_ticks; a program that has ended is reported with its log.
ticks_or_fail() {
  program_ticks=$(cpu_ticks "$program_pid") && pulse_ticks=$(cpu_ticks "$pulse_pid") && return 0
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
  figures="$(percent $((t1 - t0)) $((end - start))) $(percent $((p1 - p0)) $((end - start)))"
}

"$testenv" start "$dir" >/dev/null
tick=$(percent 1 $((window * 1000000000)))
echo "idle_cpu: ${window} s window after ${settle} s settling, tray over $tray;" \
  "one clock tick is $tick % of one core here"

failed=0
measure Sender "$baseline" "" || failed=1
base=$figures
measure Sender "$exe" "KestrowinRole=0"$'\n' || failed=1
sender=$figures
measure Host "$exe" "KestrowinRole=1"$'\n' || failed=1
host=$figures

row() {
  local name=$1 figures=$2 is_base=${3:-} own sound
  [ -n "$figures" ] || { printf '%-34s %12s\n' "$name" "did not run"; return; }
  read -r own sound <<<"$figures"
  # A baseline that used no whole clock tick stands as one: the ratio is then a
  # lower bound.
  awk -v name="$name" -v own="$own" -v sound="$sound" -v base="${base%% *}" -v tick="$tick" \
    -v is_base="$is_base" 'BEGIN {
    if (is_base) ratio = "    (base)"
    else if (base > 0) ratio = sprintf("%9.2fx", own / base)
    else ratio = sprintf(">=%7.2fx", own / tick)
    printf "%-34s %9.3f %%  %s  %12.3f %%\n", name, own, ratio, sound }'
}
printf '%-34s %11s  %10s  %14s\n' "" "CPU, 1 core" "vs base" "sound server"
row "do-nothing Qt tray (baseline)" "$base" base
row "kestrowin, Sender role" "$sender"
row "kestrowin, Host role" "$host"
echo "goal: < 0.5 % of one core for each role"
exit "$failed"
