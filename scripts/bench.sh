#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them. Every figure is printed next to its ratio to its
# raw baseline of the same run (the ping-pong, the ping-pong that polls at both ends, the pipelined
# connection, a connection per thread, the transfer or the echo of the same size), with the number
# of cores and the CPU time per call of both processes, and the targets are checked at the end of
# the output. Without arguments, each benchmark runs five times and the medians count (this kind of
# machine varies by a quarter from one run of the raw ping-pong to the next); then the single call
# runs again with client, service and raw peer all on one core (nothing polls there, so the
# software's own cost shows), and the 16 threads on one proxy on two and on four cores. Arguments
# go to one run of the benchmark instead (e.g. --benchmark_filter=process).
# Exit status: 0 all measured targets met, 3 a target missed, other: the build or run failed.
# DEPOTI_JOBS sets the build's parallel jobs (default: all cores); DEPOTI_BENCH_CPUS the CPUs to
# run on (a taskset list such as 2-6; default: all this shell may use), of which the single-core
# and the two- and four-core runs take the first.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${DEPOTI_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=build/bench

echo "=== building the benchmarks (Release) in ${build}"
cmake -S . -B "${build}" -DCMAKE_BUILD_TYPE=Release -DDEPOTI_BUILD_BENCH=ON \
  -DDEPOTI_BUILD_EXAMPLES=ON -DDEPOTI_BUILD_TESTS=OFF >/dev/null
cmake --build "${build}" -j "${jobs}" --target depoti_bench depotd >/dev/null

# The CPUs of a taskset list, one per line.
expand() {
  local part
  for part in ${1//,/ }; do
    if [[ ${part} == *-* ]]; then seq "${part%-*}" "${part#*-}"; else echo "${part}"; fi
  done
}
cpus=${DEPOTI_BENCH_CPUS:-$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)}
mapfile -t own < <(expand "${cpus}")
run() {  # run <cpu list> <arguments...>
  local on=$1
  shift
  echo "=== running on CPUs ${on}"
  taskset -c "${on}" "${build}/bin/depoti_bench" "$@"
}

if [[ $# -gt 0 ]]; then
  run "${cpus}" "$@"
  exit
fi
status=0
run "${cpus}" --benchmark_repetitions=5 --benchmark_display_aggregates_only=true || status=$?
single='^(raw/pingpong_13B_12B|process/getJdfJmfDisk|process/sink_getJdfJmfDisk)/'
run "${own[0]}" --benchmark_filter="${single}" --benchmark_repetitions=5 \
  --benchmark_display_aggregates_only=true || status=$((status > 0 ? status : $?))
shared='^(raw/pingpong_polling|raw/pipelined_16_in_flight)/|getJdfJmfDisk_shared_proxy'
for count in 2 4; do
  if [[ ${#own[@]} -lt ${count} ]]; then
    echo "=== not run on ${count} cores: only ${#own[@]} to run on"
    continue
  fi
  list=$(IFS=,; echo "${own[*]:0:${count}}")
  run "${list}" --benchmark_filter="${shared}" --benchmark_repetitions=5 \
    --benchmark_display_aggregates_only=true || status=$((status > 0 ? status : $?))
done
exit "${status}"
