#!/usr/bin/env bash
# Runs the watchdog scan benchmark on a private desktop of its own (Xvfb + openbox,
# scripts/testenv/x11), stopped afterwards.
# Usage: bench/x11/watchdog_scan.sh WATCHDOG_SCAN_BENCH
set -euo pipefail
[ $# -eq 1 ] || { sed -n '2,4s/^# \{0,1\}//p' "$0" >&2; exit 2; }
bench=$(realpath -- "$1")
root=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mktemp -d /tmp/kw-scan-XXXXXX)
trap '"$root/scripts/testenv/x11" stop "$dir"; rm -rf "$dir"' EXIT
"$root/scripts/testenv/x11" start "$dir"
DISPLAY=$("$root/scripts/testenv/x11" display "$dir") "$bench" "$(awk '$3 == "openbox" {print $1}' "$dir/pids")"
