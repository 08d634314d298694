#!/usr/bin/env bash
# Builds and runs the whole test suite: the format and lint checks (scripts/lint.sh), a normal
# build, then under AddressSanitizer with UndefinedBehaviorSanitizer, then under ThreadSanitizer;
# warnings are errors in all three (the builds are the presets of CMakePresets.json).
# DEPOTI_TEST_SUITES picks some of them (e.g. "normal asan"); DEPOTI_JOBS sets the parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${DEPOTI_JOBS:-$(nproc 2>/dev/null || echo 2)}

run_suite() {
  local name=$1
  shift
  echo "=== ${name} build"
  cmake -S . -B "build/${name}" -DDEPOTI_WERROR=ON "$@" >/dev/null
  cmake --build "build/${name}" -j "${jobs}"
  echo "=== ${name} tests"
  (cd "build/${name}" && ctest --output-on-failure -j "${jobs}" --timeout 300)
}

suites=${DEPOTI_TEST_SUITES:-lint normal asan tsan}
for suite in ${suites}; do
  case ${suite} in
    normal | asan | tsan) run_suite "${suite}" --preset "${suite}" ;;
    lint) bash scripts/lint.sh ;;
    *) echo "unknown suite: ${suite}" >&2; exit 2 ;;
  esac
done
echo "=== all test runs passed"
