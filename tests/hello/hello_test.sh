#!/usr/bin/env bash
# Runs the first-hour example: the service on a private runtime directory, the client against it
# (four files from four threads, distinct ids, and a note the service prints), then the service
# stopped by SIGTERM, leaving no socket. Usage: hello_test.sh HELLO_SERVICE HELLO_CLIENT
set -euo pipefail
service_program=$1
client_program=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/hello-test-XXXXXX")
export RELAY_RUNTIME_DIR=${work}/run
mkdir -m 0700 "${RELAY_RUNTIME_DIR}"
service=
cleanup() {
  if [[ -n ${service} ]] && kill -0 "${service}" 2>/dev/null; then
    kill -KILL "${service}" 2>/dev/null || true
    wait "${service}" 2>/dev/null || true
  fi
  rm -rf "${work}"
}
trap cleanup EXIT
fail() {
  echo "hello_test: $*" >&2
  echo "--- the service said:" >&2
  cat "${work}/service.log" >&2 || true
  exit 1
}

# No service yet: the client says so and exits with 2.
status=0
"${client_program}" >/dev/null 2>"${work}/client.err" || status=$?
[[ ${status} -eq 2 ]] || fail "the client without a service exited with ${status}"

"${service_program}" >"${work}/service.log" 2>&1 &
service=$!
for _ in $(seq 200); do
  grep -q '^ready$' "${work}/service.log" && break
  kill -0 "${service}" 2>/dev/null || fail "the service ended at its start"
  sleep 0.05
done
grep -q '^ready$' "${work}/service.log" || fail "the service did not get ready"

out=$("${client_program}" "first hour") || fail "the client failed: ${out}"
echo "${out}"
[[ $(grep -c '^file [0-9]* at /hello/FILETYPE_SPOOL-[0-9]*$' <<<"${out}") -eq 4 ]] ||
  fail "the client did not get four files"
ids=$(sed -n 's/^file \([0-9]*\) at .*/\1/p' <<<"${out}" | sort -un | tr '\n' ' ')
[[ ${ids} == "1 2 3 4 " ]] || fail "the ids were not 1 to 4 once each: ${ids}"
for _ in $(seq 100); do
  grep -q '^note: first hour$' "${work}/service.log" && break
  sleep 0.05
done
grep -q '^note: first hour$' "${work}/service.log" || fail "the service did not print the note"

kill -TERM "${service}"
status=0
wait "${service}" || status=$?
service=
[[ ${status} -eq 0 ]] || fail "the service stopped with ${status}"
grep -q '^stopped$' "${work}/service.log" || fail "the service did not say it stopped"
[[ $(find "${RELAY_RUNTIME_DIR}" -type s | wc -l) -eq 0 ]] || fail "a socket was left behind"
echo "hello_test: the service served the client and stopped"
