#!/usr/bin/env bash
# depotd's systemd unit as installed: it names the installed depotd, and systemd's own checker
# (when the machine has it) finds nothing wrong with it.
#   unit_test.sh BUILD WORK
set -uo pipefail
build=$1
work=$2
rm -rf "${work}"
prefix=${work}/prefix
if ! cmake --install "${build}" --prefix "${prefix}" --component tools >"${work}.log" 2>&1; then
  cat "${work}.log"
  echo "FAIL: installing the tools failed"
  exit 1
fi
unit=${prefix}/lib/systemd/system/depotd.service
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
[[ -f ${unit} ]] || { echo "FAIL: no ${unit}"; exit 1; }
grep -qx "ExecStart=${prefix}/bin/depotd \$DEPOTD_OPTIONS" "${unit}" ||
  fail "the unit does not start ${prefix}/bin/depotd: $(grep ExecStart "${unit}")"
grep -q '@' "${unit}" && fail "the unit keeps a placeholder: $(grep '@' "${unit}")"
for setting in Type=notify RuntimeDirectory=depotd StateDirectory=depotd \
  EnvironmentFile=-/etc/default/depotd 'Environment=RELAY_RUNTIME_DIR=%t/depotd'; do
  grep -qx "${setting}" "${unit}" || fail "the unit lacks ${setting}"
done
if command -v systemd-analyze >/dev/null; then
  # Offline: no running systemd is needed; man pages are not installed here.
  if ! out=$(systemd-analyze verify --man=no "${unit}" 2>&1) || [[ -n ${out} ]]; then
    fail "systemd-analyze verify: ${out}"
  fi
else
  echo "systemd-analyze is not installed: the unit's syntax is not checked"
fi
if ((failures > 0)); then
  exit 1
fi
echo "the unit is as expected"
