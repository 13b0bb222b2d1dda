#!/usr/bin/env bash
# Builds the fuzz targets with clang and fuzzes the bridge request handler for a
# bounded time, on a scratch copy of the seed corpus so the committed one never
# grows. Exits non-zero when the fuzzer finds a crash, a hang or a broken rule;
# the offending input is kept under <build-dir>/fuzz/artifacts/.
# Usage: fuzz/run_fuzz.sh [build-dir] [seconds]   (defaults: build-fuzz, 60)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(realpath -m "${1:-$root/build-fuzz}")
seconds=${2:-60}

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DKW_FUZZ=ON -DKW_TESTS=OFF -DKW_LINUX=OFF -DKW_BENCH=OFF
cmake --build "$build" -j "$(nproc)" --target bridge_request_fuzz

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp -r "$here/corpus/bridge_request" "$scratch/corpus"
artifacts="$build/fuzz/artifacts"
mkdir -p "$artifacts"

# Inputs stay small; the 16 MiB allocation is still reached through the length
# a header announces.
"$build/fuzz/bridge_request_fuzz" -max_len=65536 -max_total_time="$seconds" -timeout=10 \
  -rss_limit_mb=2048 -dict="$here/bridge_request.dict" -artifact_prefix="$artifacts/" \
  -print_final_stats=1 "$scratch/corpus"
