#!/usr/bin/env bash
# Format and lint checks over the project's own sources, failing on any finding: clang-format
# (.clang-format) must leave every C++ file as it is, scripts/msvc_check.sh must find nothing that
# an MSVC build would refuse, and clang-tidy (.clang-tidy) must report nothing. clang-tidy reads the normal build's compile_commands.json (configured here when
# missing; nothing is built) and runs DEPOTI_JOBS files at once.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${DEPOTI_JOBS:-$(nproc 2>/dev/null || echo 2)}
own="${PWD}/(include|src|relay|kio|examples|tests|bench|fuzz)/"

mapfile -t sources < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h')
echo "=== clang-format: ${#sources[@]} files"
clang-format --dry-run --Werror "${sources[@]}"

echo "=== what an MSVC or clang-cl build would refuse"
bash scripts/msvc_check.sh

echo "=== clang-tidy"
if [[ ! -f build/normal/compile_commands.json ]]; then
  cmake --preset normal >/dev/null
fi
run-clang-tidy -p build/normal -j "${jobs}" -quiet -header-filter "^${own}" "^${own}" \
  > build/normal/clang-tidy.log 2>&1 || {
  grep -E 'warning:|error:' -A3 build/normal/clang-tidy.log | grep -v '^--$' | head -200
  echo "clang-tidy found problems (all of them: build/normal/clang-tidy.log)" >&2
  exit 1
}
echo "=== format and lint checks passed"
