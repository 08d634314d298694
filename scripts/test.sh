#!/usr/bin/env bash
# Builds and runs the whole test suite twice: a normal build, then under AddressSanitizer and
# UndefinedBehaviorSanitizer; warnings are errors in both.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

run_suite() {
  local name=$1
  shift
  echo "=== ${name} build"
  cmake -S . -B "build/${name}" -DDEPOTI_WERROR=ON "$@" >/dev/null
  cmake --build "build/${name}" -j "${jobs}"
  echo "=== ${name} tests"
  (cd "build/${name}" && ctest --output-on-failure -j "${jobs}" --timeout 300)
}

run_suite normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite asan -DCMAKE_BUILD_TYPE=Debug -DDEPOTI_SANITIZE=address,undefined
echo "=== all test runs passed"
