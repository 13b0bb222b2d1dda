#!/usr/bin/env bash
# Two machines as a user would set them up: a Host and a Sender, each in a network
# namespace of its own joined by a veth pair, each with its own sound server, both
# on one private desktop with a tray. The Sender is pointed at the Host's address;
# choosing "Always Stream Microphone" in its tray menu must bring the Sender's
# microphone into the Host's "BlackHole 2ch" and show Receiving in the Host's tray.
#
# Usage: two_machines_test.sh <kestrowin executable> <work dir>   (as root)
set -euo pipefail
exe=$(realpath "$1")
dir=$(realpath -m "$2")
root=$(cd "$(dirname "$0")/../../.." && pwd)
tray="$root/scripts/testenv/tray"
host_ip=10.231.0.2
sender_ip=10.231.0.1

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  "$tray" stop "$dir" >/dev/null 2>&1 || true
}
trap cleanup EXIT
fail() { echo "two machines: $*" >&2; exit 1; }

rm -rf "$dir"
"$tray" start "$dir" >/dev/null

# Each namespace lives as long as the process that holds it.
unshare --net sleep infinity & pids+=($!); sender_ns=$!
unshare --net sleep infinity & pids+=($!); host_ns=$!
in_ns() { local ns=$1; shift; nsenter --net="/proc/$ns/ns/net" "$@"; }
ip link add kwtwo-s type veth peer name kwtwo-h
ip link set kwtwo-s netns "/proc/$sender_ns/ns/net"
ip link set kwtwo-h netns "/proc/$host_ns/ns/net"
in_ns "$sender_ns" ip addr add "$sender_ip/24" dev kwtwo-s
in_ns "$host_ns" ip addr add "$host_ip/24" dev kwtwo-h
for ns in "$sender_ns" "$host_ns"; do in_ns "$ns" ip link set lo up; done
in_ns "$sender_ns" ip link set kwtwo-s up
in_ns "$host_ns" ip link set kwtwo-h up

# launch <machine> <sound server> <namespace holder> <settings lines...>
launch() {
  local machine=$1 daemon=$2 ns=$3 home="$dir/$1"
  shift 3
  mkdir -p "$home/home" "$home/config/Quorvane" "$home/runtime"
  chmod 700 "$home/runtime"
  printf '[General]\n' >"$home/config/Quorvane/Kestrowin.ini"
  printf '%s\n' "$@" >>"$home/config/Quorvane/Kestrowin.ini"
  (
    eval "$("$tray" env "$dir" sni "$daemon")"
    export HOME="$home/home" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/runtime"
    exec nsenter --net="/proc/$ns/ns/net" "$exe"
  ) >"$home/log" 2>&1 &
  pids+=($!)
  echo $!
}
host_pid=$(launch host Host "$host_ns" KestrowinRole=1)
sender_pid=$(launch sender Sender "$sender_ns" KestrowinRole=0 SenderTriggerMode=0 \
  "ManualHostIP=$host_ip")

export DBUS_SESSION_BUS_ADDRESS
DBUS_SESSION_BUS_ADDRESS=$("$root/scripts/testenv/session-bus" address "$dir/sni-bus")
call() { gdbus call --session "$@"; }
# The bus name of the tray item a process registered, once it has.
item_of() {
  local pid=$1 name
  for name in $(call -d org.kde.StatusNotifierWatcher -o /StatusNotifierWatcher \
      -m org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher \
      RegisteredStatusNotifierItems | grep -o ':1\.[0-9]*'); do
    if call -d org.freedesktop.DBus -o /org/freedesktop/DBus \
        -m org.freedesktop.DBus.GetConnectionUnixProcessID "$name" | grep -q "uint32 $pid,"; then
      echo "$name"
      return 0
    fi
  done
  return 1
}
tooltip() {
  call -d "$1" -o /StatusNotifierItem -m org.freedesktop.DBus.Properties.Get \
    org.kde.StatusNotifierItem ToolTip | sed -E "s/.*\[\], '([^']*)'.*/\1/"
}
# wait_for <seconds> <command...>: polls every 100 ms.
wait_for() {
  local tries=$(($1 * 10))
  shift
  while ! "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}
tooltip_is() { [ "$(tooltip "$1")" = "$2" ]; }

wait_for 10 item_of "$host_pid" || fail "the Host's tray item never appeared"
wait_for 10 item_of "$sender_pid" || fail "the Sender's tray item never appeared"
host_item=$(item_of "$host_pid")
sender_item=$(item_of "$sender_pid")

wait_for 5 tooltip_is "$sender_item" "Kestrowin - Ready (Manual ($host_ip))" ||
  fail "Sender: '$(tooltip "$sender_item")', not Ready"
tooltip_is "$host_item" "Kestrowin - Host Companion Ready on Bonjour Wi-Fi" ||
  fail "Host: '$(tooltip "$host_item")', not Host ready"

# Choose "Always Stream Microphone" in the Sender's menu, as a click would.
always=$(call -d "$sender_item" -o /MenuBar -m com.canonical.dbusmenu.GetLayout -- 0 -1 "['label']" |
  grep -oE "\(([0-9]+), \{[^}]*'label': <'Always Stream Microphone'>" | grep -oE '^\([0-9]+' | tr -d '(')
[ -n "$always" ] || fail "no 'Always Stream Microphone' row in the Sender's menu"
call -d "$sender_item" -o /MenuBar -m com.canonical.dbusmenu.Event -- "$always" clicked "<0>" 0 >/dev/null

# Someone speaks (a 440 Hz tone at 0.3 of full scale) into the Sender's microphone
# while an application on the Host listens to BlackHole.
sox -n -r 48000 -c 1 -b 16 "$dir/tone.wav" synth 3 sine 440 vol 0.3
PULSE_SERVER="unix:$dir/pulse/Host/native" timeout 4 parecord -d BlackHole_2ch.monitor \
  --rate=48000 --channels=2 --format=s16le --file-format=wav "$dir/heard.wav" &
recorder=$!
sleep 0.5
PULSE_SERVER="unix:$dir/pulse/Sender/native" paplay -d MicFeed "$dir/tone.wav"
wait_for 5 tooltip_is "$host_item" "Kestrowin - Receiving Live 48kHz Mic Audio" ||
  fail "Host: '$(tooltip "$host_item")', not Receiving"
tooltip_is "$sender_item" "Kestrowin - 48kHz Streaming to Manual ($host_ip)" ||
  fail "Sender: '$(tooltip "$sender_item")', not Streaming"
wait "$recorder" || true

peak=$(sox "$dir/heard.wav" -n stat 2>&1 | awk '/Maximum amplitude/ {print $3}')
awk -v p="$peak" 'BEGIN { exit !(p > 0.28 && p < 0.32) }' ||
  fail "the Host heard a peak of $peak, not the 0.3 that was spoken"
echo "two machines: the Host heard the Sender at a peak of $peak"
