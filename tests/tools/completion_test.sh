#!/usr/bin/env bash
# The tools' bash completion: what it offers for a table of command lines, with and without
# bash-completion's helpers loaded; and the man pages format without a warning.
set -uo pipefail
examples=$1
failures=0

# complete_line TOOL WORD... : COMPREPLY, sorted, for the last word of the line.
complete_line() {
  local tool=$1
  shift
  COMP_WORDS=("${tool}" "$@")
  COMP_CWORD=$(($# ))
  COMPREPLY=()
  "_${tool}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

expect() {
  local want=$1
  shift
  local got
  got=$(complete_line "$@")
  if [[ ${got} != "${want}" ]]; then
    echo "FAIL: '$*' offers '${got}', expected '${want}'"
    failures=$((failures + 1))
  fi
}

source "${examples}/depotctl/depotctl.bash"
source "${examples}/depotd/depotd.bash"

for round in plain helpers; do
  if [[ ${round} == helpers ]]; then
    # bash-completion's own helper, when the machine has it.
    [[ -f /usr/share/bash-completion/bash_completion ]] || break
    source /usr/share/bash-completion/bash_completion
  fi
  expect "create create-named" depotctl cr
  expect "create create-named disk get list name note open ping recover remove status unkeep" depotctl ""
  expect "create create-named" depotctl --json -v cr
  expect "bitmap jdfjmf spool" depotctl create ""
  expect "spool" depotctl --json recover sp
  expect "--keep" depotctl recover spool --k
  expect "--existing" depotctl name spool a.prn --ex
  expect "exclusiveread" depotctl open 7 ex
  expect "read" depotctl --json open 7 r
  expect "" depotctl create-named spool ""
  expect "" depotctl get ""
  expect "--help --json --timeout --verbose --version" depotctl --
  expect "-v -vv -vvv" depotctl -v
  expect "" depotctl --timeout ""
  expect "ping" depotctl --timeout 5 pi
  expect "--root" depotctl list --r
  expect "--state" depotctl --json list --s
  expect "--log-level" depotd --log
  expect "debug" depotd --log-level de
  expect "--quiet" depotd --q
  expect "--fresh-state" depotd --fr
  expect "" depotd --max-files-per-type ""
done

root=$(mktemp -d)
mkdir "${root}/folder-a"
expect "${root}/folder-a" depotd --root "${root}/fo"
expect "${root}/folder-a" depotctl list --root "${root}/fo"
expect "${root}/folder-a" depotctl --json list --root "${root}/fo"
rm -rf "${root}"

for page in "${examples}/depotctl/depotctl.1" "${examples}/depotd/depotd.8"; do
  if ! out=$(groff -man -ww -z "${page}" 2>&1) || [[ -n ${out} ]]; then
    echo "FAIL: ${page} does not format cleanly: ${out}"
    failures=$((failures + 1))
  fi
done

if ((failures > 0)); then
  echo "${failures} completion or man page check(s) failed"
  exit 1
fi
echo "completion and man pages as expected"
