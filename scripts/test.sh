#!/usr/bin/env bash
# Builds and runs the whole test suite: the format and lint checks (scripts/lint.sh), a normal
# build, then under AddressSanitizer with UndefinedBehaviorSanitizer, then under ThreadSanitizer
# (the presets of CMakePresets.json), then with Clang checking the lock annotations
# (-Wthread-safety), then a 64-bit Windows cross build whose tests run under Wine; warnings are
# errors in all of them.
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
  if [[ -x "build/${name}/wine-run.sh" ]]; then
    # Made once, before tests start in parallel; the first start is slow.
    echo "=== ${name}: preparing the Wine prefix"
    "build/${name}/wine-run.sh" wineboot --init >/dev/null 2>&1
  fi
  echo "=== ${name} tests"
  local retry=()
  # Under Wine a test program has once ended at its start, in 0.01 s and without a word, and
  # passed on every run after; there a failed test is run once more, and a second failure counts.
  [[ ${name} == windows ]] && retry=(--repeat until-pass:2)
  (cd "build/${name}" && ctest --output-on-failure -j "${jobs}" --timeout 300 "${retry[@]}")
}

# The Windows build needs the MinGW-w64 cross compiler (posix threads), Wine and GoogleTest's
# sources; a fresh machine has the last only.
ensure_windows_tools() {
  local missing=()
  command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix)
  [[ -x /usr/lib/wine/wine64 ]] || command -v wine64 >/dev/null || missing+=(wine64)
  [[ -f /usr/src/googletest/CMakeLists.txt ]] || missing+=(googletest)
  if ((${#missing[@]} > 0)); then
    local sudo=""
    [[ $(id -u) -eq 0 ]] || sudo=sudo
    echo "=== windows: installing ${missing[*]} with apt-get"
    ${sudo} apt-get update -qq
    DEBIAN_FRONTEND=noninteractive ${sudo} apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# Wine's server lingers a few seconds after the last program; it is stopped with the suite.
stop_wine() {
  local server
  server=$(command -v wineserver || echo /usr/lib/wine/wineserver)
  if [[ -x ${server} ]]; then
    WINEPREFIX="$PWD/build/windows/wine-prefix" "${server}" -k 2>/dev/null || true
  fi
}

suites=${DEPOTI_TEST_SUITES:-lint normal asan tsan clang-tsa windows}
for suite in ${suites}; do
  case ${suite} in
    normal | asan | tsan) run_suite "${suite}" --preset "${suite}" ;;
    lint) bash scripts/lint.sh ;;
    # Unoptimised and without the samples, to stay cheap: what it adds is the analysis.
    clang-tsa) CXX=clang++ run_suite clang-tsa -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_CXX_FLAGS=-Wthread-safety -DDEPOTI_BUILD_EXAMPLES=OFF ;;
    windows)
      ensure_windows_tools
      trap stop_wine EXIT
      # The sample service and client are Unix programs so far.
      run_suite windows -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEPOTI_BUILD_EXAMPLES=OFF
      ;;
    *) echo "unknown suite: ${suite}" >&2; exit 2 ;;
  esac
done
echo "=== all test runs passed"
