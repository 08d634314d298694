#!/usr/bin/env bash
# Counts the system calls, futex calls and context switches per call of one benchmark through
# one connection, for the client (the benchmark process) and the server (depotd), with perf's
# tracepoints: perf watches both for 4 s inside the benchmark's long last run. The calls of that
# window are taken as 4 s at the benchmark's calls/s (an average over its whole run), since
# requests combined into one write no longer make one sendmsg each.
# Run scripts/bench.sh once first (it builds). Argument: a benchmark filter (default: 16 threads
# on one proxy).
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/bench/bin/depoti_bench
filter=${1:-'process/getJdfJmfDisk_shared_proxy/real_time/threads:16'}
[[ -x ${bin} ]] || { echo "no ${bin}: run scripts/bench.sh first" >&2; exit 2; }
command -v perf >/dev/null || { echo "perf is not installed" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "${out}"' EXIT
events=raw_syscalls:sys_enter,syscalls:sys_enter_futex,syscalls:sys_enter_sendmsg
events+=,syscalls:sys_enter_recvfrom,context-switches,task-clock

"${bin}" --benchmark_filter="${filter}" --benchmark_min_time=30 >"${out}/run" 2>&1 &
bench=$!
sleep 15  # setup and the short trial runs done: inside the long last run
server=$(pgrep -P "${bench}" -x depotd)
perf stat -x, -e "${events}" -p "${bench}" -o "${out}/client" -- sleep 4 &
perf stat -x, -e "${events}" -p "${server}" -o "${out}/server" -- sleep 4 &
wait %2 %3
wait "${bench}" || true
# The calls/s column of the summary: the field after the time's unit.
rate=$(awk '/^=== Figures/ {on = 1; next} on && NF > 3 {
  for (i = 2; i < NF; ++i) if ($i == "us" || $i == "ms") {print $(i + 1); exit}}' "${out}/run")
[[ -n ${rate} ]] || { cat "${out}/run"; echo "no calls/s in the run" >&2; exit 1; }
sends=$(awk -F, '$3 == "syscalls:sys_enter_sendmsg" {print $1}' "${out}/client")
calls=$(awk -v rate="${rate}" 'BEGIN {printf "%d", rate * 4}')
echo "${filter}: about ${calls} calls in the 4 s window (${rate} calls/s over the whole run;" \
  "the client sent ${sends} times in the window)"
for side in client server; do
  awk -F, -v side="${side}" -v calls="${calls}" '
    $3 == "raw_syscalls:sys_enter" {s = $1}
    $3 == "syscalls:sys_enter_futex" {f = $1}
    $3 == "syscalls:sys_enter_sendmsg" {w = $1}
    $3 == "syscalls:sys_enter_recvfrom" {r = $1}
    $3 == "context-switches" {c = $1}
    $3 == "task-clock" {t = $1}
    END {
      printf "%s: %.2f calls per system call (%.2f system calls per call), %.2f futex, " \
        "%.2f sendmsg, %.2f recv, %.2f context switches and %.1f us of CPU per call\n",
        side, calls / s, s / calls, f / calls, w / calls, r / calls, c / calls, t * 1000 / calls
    }' "${out}/${side}"
done
