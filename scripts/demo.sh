#!/usr/bin/env bash
# Builds the sample service and client, starts depotd on a fresh root with a private runtime
# directory, runs a scripted depotctl session that touches every subcommand, and stops the
# service again. Nothing is left running and no socket is left behind, also on failure.
# DEPOTI_JOBS sets the build's parallel jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v jq >/dev/null || { echo "the demo reads depotctl --json with jq; install jq" >&2; exit 1; }
jobs=${DEPOTI_JOBS:-$(nproc 2>/dev/null || echo 2)}
build=build/demo

echo "=== building depotd and depotctl in ${build}"
cmake -S . -B "${build}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEPOTI_BUILD_TESTS=OFF >/dev/null
cmake --build "${build}" -j "${jobs}" --target depotd depotctl >/dev/null
depotd=${build}/bin/depotd
depotctl=${build}/bin/depotctl

work=$(mktemp -d "${TMPDIR:-/tmp}/depoti-demo-XXXXXX")
export RELAY_RUNTIME_DIR=${work}/run
root=${work}/root
log=${work}/depotd.log
service=

cleanup() {
  local status=$?
  if [[ -n ${service} ]] && kill -0 "${service}" 2>/dev/null; then
    kill -TERM "${service}" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "${service}" 2>/dev/null || break; sleep 0.05; done
    kill -KILL "${service}" 2>/dev/null || true
    wait "${service}" 2>/dev/null || true
  fi
  rm -rf "${work}"
  exit "${status}"
}
trap cleanup EXIT

# The service's log lines that came since the last call.
shown=0
service_says() {
  local lines
  [[ -f ${log} ]] || return 0
  lines=$(wc -l <"${log}")
  if ((lines > shown)); then
    sed -n "$((shown + 1)),${lines}p" "${log}" | sed 's/^/    | /'
    shown=${lines}
  fi
}

# Runs one depotctl command, shows it, its output, its exit status and what the service logged.
# Its stdout stays in ${out}: with --json, one JSON object per result, which jq reads.
step() {
  echo
  echo "\$ depotctl $*"
  local status=0 err
  err=$(mktemp "${work}/err-XXXXXX")
  out=$("${depotctl}" "$@" 2>"${err}") || status=$?
  [[ -n ${out} ]] && printf '%s\n' "${out}" | sed 's/^/  /'
  sed 's/^/  /' "${err}"
  rm -f "${err}"
  echo "  (exit ${status})"
  sleep 0.1  # calls without a reply are logged by the service a moment later
  service_says
  return 0
}

# A field of the results in ${out} that have the given call, one a line.
field_of() { jq -r --arg call "$1" "select(.call == \$call) | $2" <<<"${out}"; }

mkdir -m 0700 "${RELAY_RUNTIME_DIR}"
# Two spool files of an earlier run, for the recovery to find.
mkdir -p "${root}/spool"
echo "left over" >"${root}/spool/night-shift-1.prn"
echo "left over" >"${root}/spool/night-shift-2.prn"

echo
echo "=== depotctl without a service"
step disk

echo
echo "=== starting depotd --root ${root}"
echo "    (lines marked | are the service's log)"
# --log-level info: every call in the log, for the demo (the default logs start, stop, faults
# and refusals).
"${depotd}" --root "${root}" --log-level info >"${log}" 2>&1 &
service=$!
for _ in $(seq 200); do
  grep -q ' depotd: ready$' "${log}" && break
  kill -0 "${service}" 2>/dev/null || { cat "${log}"; echo "depotd did not start" >&2; exit 1; }
  sleep 0.05
done
grep -q ' depotd: ready$' "${log}" || { echo "depotd did not get ready" >&2; exit 1; }
service_says

echo
echo "=== files"
step --json create spool
spool_id=$(field_of createFile .id)
step --json create-named jdfjmf order-4711.jdf
jdf_id=$(field_of createFileWithName .id)
step create-named spool ../outside.prn
step get "${spool_id}"
step name jdfjmf order-4711.jdf --existing
step open "${jdf_id}" exclusiveread
step disk
step note "demo session"

echo
echo "=== a recovery of the spool files, with its callbacks; --keep raises their persistency"
step --json recover spool --keep
kept=$(field_of tryIncrementFilePersistency 'select(.kept) | .id' | wc -l)
echo "  => recovered $(field_of method11 '.files | length') spool file(s), kept ${kept}"
step recover spool
step recover bitmap
step remove "${spool_id}"
step unkeep "${spool_id}"
step remove "${spool_id}" "${jdf_id}"
step get "${spool_id}"

echo
echo "=== stopping depotd (SIGTERM)"
kill -TERM "${service}"
status=0
wait "${service}" || status=$?
service=
service_says
echo "  depotd exit status ${status}"
step disk

sockets=$(find "${RELAY_RUNTIME_DIR}" -type s | wc -l)
echo
echo "=== done: depotd exited with ${status}; sockets left in the runtime directory: ${sockets}"
[[ ${status} -eq 0 && ${sockets} -eq 0 && ${kept} -eq 3 ]]
