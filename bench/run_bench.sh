#!/usr/bin/env bash
# Builds the benchmarks into a build folder and runs them. Each prints its figures
# next to a baseline measured in the same run; none fails on a figure.
# Usage: bench/run_bench.sh [build-dir]   (default: build-bench)
#        bench/run_bench.sh --built <build-dir>   runs them from a build made with
#                                                 -DKW_BENCH=ON, building nothing
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
if [ "${1:-}" = --built ]; then
  build=$(realpath -m "$2")
else
  build=$(realpath -m "${1:-$root/build-bench}")
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKW_BENCH=ON -DKW_TESTS=OFF -DKW_LINUX=OFF -DKW_FUZZ=OFF
  cmake --build "$build" -j "$(nproc)"
fi

"$build/bench/bridge/bridge_drop_bench"
"$build/bench/bridge/bridge_load_bench"
# The receiver must own UDP port 18995, which a running Host or an audio test may
# hold as well; a private network namespace with only loopback keeps it apart.
unshare --map-root-user --net sh -c 'ip link set lo up && exec "$@"' sh \
  "$build/bench/receiver_rate_bench"
"$build/bench/audio_callbacks_bench" --benchmark_min_time=0.2
