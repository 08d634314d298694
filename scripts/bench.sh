#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them. Every figure is printed next to its ratio to its
# raw baseline of the same run (the ping-pong, the pipelined connection, a connection per thread
# or the transfer of the same size), with the number of cores, and the targets are checked at the
# end of the output. Arguments go to the benchmark (e.g. --benchmark_filter=process); without any, each
# benchmark runs five times and the medians count (this kind of machine varies by a quarter from
# one run of the raw ping-pong to the next).
# Exit status: 0 all measured targets met, 3 a target missed, other: the build or run failed.
# DEPOTI_JOBS sets the build's parallel jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${DEPOTI_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=build/bench

echo "=== building the benchmarks (Release) in ${build}"
cmake -S . -B "${build}" -DCMAKE_BUILD_TYPE=Release -DDEPOTI_BUILD_BENCH=ON \
  -DDEPOTI_BUILD_EXAMPLES=ON -DDEPOTI_BUILD_TESTS=OFF >/dev/null
cmake --build "${build}" -j "${jobs}" --target depoti_bench depotd >/dev/null

echo "=== running"
if [[ $# -eq 0 ]]; then
  set -- --benchmark_repetitions=5 --benchmark_display_aggregates_only=true
fi
exec "${build}/bin/depoti_bench" "$@"
