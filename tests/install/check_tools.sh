#!/usr/bin/env bash
# Runs the tools of an installed prefix from there: their help and version, then depotd on a
# root of its own with a private runtime directory, one depotctl call against it, and a stop by
# SIGTERM that leaves no socket. Usage: check_tools.sh BINDIR WORKDIR VERSION
set -euo pipefail
bin=$1
work=$2
version=$3
rm -rf "${work}"
mkdir -p "${work}"
# Only what the prefix brings: nothing from the build tree or the environment.
unset LD_LIBRARY_PATH
export RELAY_RUNTIME_DIR=${work}/run
mkdir -m 0700 "${RELAY_RUNTIME_DIR}"

fail() {
  echo "check_tools: $*" >&2
  exit 1
}

"${bin}/depotctl" --help >"${work}/help" || fail "depotctl --help failed"
grep -q '^usage: depotctl' "${work}/help" || fail "depotctl --help said: $(cat "${work}/help")"
"${bin}/depotd" --version >"${work}/version" || fail "depotd --version failed"
grep -q "^depotd ${version}\$" "${work}/version" || fail "depotd --version said: $(cat "${work}/version")"

service=
stop() {
  if [[ -n ${service} ]] && kill -0 "${service}" 2>/dev/null; then
    kill -KILL "${service}" 2>/dev/null || true
    wait "${service}" 2>/dev/null || true
  fi
}
trap stop EXIT

"${bin}/depotd" --root "${work}/root" >"${work}/depotd.log" 2>&1 &
service=$!
for _ in $(seq 200); do
  grep -q 'ready' "${work}/depotd.log" && break
  kill -0 "${service}" 2>/dev/null || fail "depotd ended at its start: $(cat "${work}/depotd.log")"
  sleep 0.05
done
grep -q 'ready' "${work}/depotd.log" || fail "depotd did not get ready: $(cat "${work}/depotd.log")"

disk=$("${bin}/depotctl" disk) || fail "depotctl disk failed against the running depotd"
[[ ${disk} == *"${work}/root/jdfjmf"* ]] || fail "depotctl disk said: ${disk}"

kill -TERM "${service}"
status=0
wait "${service}" || status=$?
service=
[[ ${status} -eq 0 ]] || fail "depotd stopped with status ${status}: $(cat "${work}/depotd.log")"
sockets=$(find "${RELAY_RUNTIME_DIR}" -type s | wc -l)
[[ ${sockets} -eq 0 ]] || fail "depotd left ${sockets} socket(s) behind"
echo "check_tools: the tools in ${bin} run: depotd served depotctl and stopped on SIGTERM"
