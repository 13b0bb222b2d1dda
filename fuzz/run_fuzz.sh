#!/usr/bin/env bash
# Builds the fuzz targets with clang and fuzzes, each for a bounded time, the
# bridge request handler, the Host's datagram acceptance and playback, and the Qt
# pasteboard's image decoders (a drop on the Host, clipboard data on the Sender),
# on scratch copies of the seed corpora so the committed ones never grow. Exits
# non-zero when a fuzzer finds a crash, a hang or a broken rule; the offending
# input is kept under <build-dir>/fuzz/artifacts/.
# Usage: fuzz/run_fuzz.sh [build-dir] [seconds per target]   (defaults: build-fuzz, 60)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(realpath -m "${1:-$root/build-fuzz}")
seconds=${2:-60}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DKW_FUZZ=ON -DKW_TESTS=OFF -DKW_LINUX=OFF -DKW_BENCH=OFF
cmake --build "$build" -j "$(nproc)" --target bridge_request_fuzz datagram_fuzz \
  pasteboard_decode_fuzz

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
artifacts="$build/fuzz/artifacts"
mkdir -p "$artifacts"

# fuzz TARGET CORPUS [libFuzzer options...]: starts the target in the background,
# its output kept for the end. The targets run side by side: the run takes the
# time of one.
pids=()
fuzz() {
  local target=$1 corpus=$2
  shift 2
  cp -r "$here/corpus/$corpus" "$scratch/$corpus"
  "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 "$@" "$scratch/$corpus" \
    >"$scratch/$target.log" 2>&1 &
  pids+=("$!:$target")
}

# Inputs stay small; the 16 MiB allocation is still reached through the length
# a header announces.
fuzz bridge_request_fuzz bridge_request -max_len=65536 -dict="$here/bridge_request.dict"
# A few hundred events: a ring of 256 frames wraps many times over.
fuzz datagram_fuzz datagram -max_len=16384
# Images of a few KB already reach every decoder's size checks through what their
# headers announce.
fuzz pasteboard_decode_fuzz pasteboard_decode -max_len=16384 -dict="$here/pasteboard_decode.dict"

status=0
for entry in "${pids[@]}"; do
  target=${entry#*:}
  if wait "${entry%%:*}"; then result=passed; else result=FAILED status=1; fi
  echo "=== $target: $result"
  cat "$scratch/$target.log"
done
exit "$status"
