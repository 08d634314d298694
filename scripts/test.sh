#!/usr/bin/env bash
# Builds and runs the whole test suite: a normal build, then under AddressSanitizer with
# UndefinedBehaviorSanitizer, then under ThreadSanitizer, then with Clang checking the lock
# annotations (-Wthread-safety); warnings are errors in all of them.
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

suites=${DEPOTI_TEST_SUITES:-normal asan tsan clang-tsa}
for suite in ${suites}; do
  case ${suite} in
    normal) run_suite normal -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
    asan) run_suite asan -DCMAKE_BUILD_TYPE=Debug -DDEPOTI_SANITIZE=address,undefined ;;
    tsan) run_suite tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEPOTI_SANITIZE=thread ;;
    # Unoptimised and without the samples, to stay cheap: what it adds is the analysis.
    clang-tsa) CXX=clang++ run_suite clang-tsa -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_CXX_FLAGS=-Wthread-safety -DDEPOTI_BUILD_EXAMPLES=OFF ;;
    *) echo "unknown suite: ${suite}" >&2; exit 2 ;;
  esac
done
echo "=== all test runs passed"
