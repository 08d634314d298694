#!/usr/bin/env bash
# Builds and runs the whole test suite: the format and lint checks (scripts/lint.sh), a normal
# build, then under AddressSanitizer with UndefinedBehaviorSanitizer, then under ThreadSanitizer
# (the presets of CMakePresets.json), then with Clang checking the lock annotations
# (-Wthread-safety), then a 64-bit Windows cross build whose tests run under Wine (and the
# libraries and public headers built once more with Clang in Microsoft mode), then each
# fuzz target for a short fixed time under libFuzzer with Clang's ASan+UBSan; warnings are errors
# in all of them.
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
# sources; a fresh machine has the last only. Its Clang build needs clang, which the fuzz suite
# needs too.
ensure_windows_tools() {
  local missing=()
  command -v clang++ >/dev/null || missing+=(clang)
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

# The libraries and each public header for 64-bit Windows once more, with Clang in Microsoft mode
# on MinGW's headers (cmake/clang-mingw-w64-x86_64.cmake: -fms-extensions -Wmicrosoft
# -Wshadow-all, warnings as errors): what an MSVC or clang-cl build would refuse fails here.
build_windows_clang() {
  echo "=== windows: the libraries and headers with Clang in Microsoft mode"
  cmake -S . -B build/windows-clang -DDEPOTI_WERROR=ON \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/clang-mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEPOTI_BUILD_TESTS=OFF -DDEPOTI_BUILD_EXAMPLES=OFF \
    -DDEPOTI_INSTALL=OFF -DDEPOTI_CHECK_HEADERS=ON >/dev/null
  cmake --build build/windows-clang -j "${jobs}"
}

# Wine's server lingers a few seconds after the last program; it is stopped with the suite.
stop_wine() {
  local server
  server=$(command -v wineserver || echo /usr/lib/wine/wineserver)
  if [[ -x ${server} ]]; then
    WINEPREFIX="$PWD/build/windows/wine-prefix" "${server}" -k 2>/dev/null || true
  fi
}

# The fuzz suite needs Clang with its sanitizer and libFuzzer runtimes.
ensure_fuzz_tools() {
  local probe
  probe=$(mktemp -d)
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
    >"${probe}/probe.cpp"
  if ! clang++ -fsanitize=fuzzer,address,undefined "${probe}/probe.cpp" -o "${probe}/probe" \
    >/dev/null 2>&1; then
    local sudo=""
    [[ $(id -u) -eq 0 ]] || sudo=sudo
    echo "=== fuzz: installing clang and libclang-rt-14-dev with apt-get"
    ${sudo} apt-get update -qq
    DEBIAN_FRONTEND=noninteractive ${sudo} apt-get install -y -qq clang libclang-rt-14-dev \
      >/dev/null
  fi
  rm -rf "${probe}"
}

# Each fuzz target for DEPOTI_FUZZ_SECONDS (default 30) from the repository's corpus; any report
# of the sanitizers or of the target's own checks fails the suite. New inputs go to the build
# folder; an input that failed is left there (crash-*, leak-*, timeout-*) to be kept in
# fuzz/corpus/<target>/ once its fault is fixed.
run_fuzz() {
  ensure_fuzz_tools
  echo "=== fuzz build"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "${jobs}"
  local seconds=${DEPOTI_FUZZ_SECONDS:-30}
  local source name corpus work
  for source in fuzz/*_fuzz.cpp; do
    name=$(basename "${source}" .cpp)
    corpus=${name%_fuzz}
    work="build/fuzz/run/${corpus}"
    rm -rf "${work}"
    mkdir -p "${work}/found" "${work}/failed"
    local extra=()
    if [[ ${corpus} == transport ]]; then
      # Its server starts a thousand threads a second, and LeakSanitizer loses track of a live
      # thread whose id an ended thread of the same process had (the system hands out 32,768
      # in turn): it then reports what only that thread holds, its thread-local buffers, as
      # leaked. Each run is a short child process of its own instead (-fork), whose leaks are
      # checked when it ends; timeouts and running out of memory count as failures there too.
      # Per input, the connections' threads end a moment after it, which the per-input leak
      # check would take for a leak.
      extra=(-fork=1 -ignore_timeouts=0 -ignore_ooms=0 -detect_leaks=0)
    fi
    echo "=== fuzz: ${name}er for ${seconds} s"
    # One input may take the transport's 10 s limits; a minute without an end is a hang.
    if ! UBSAN_OPTIONS=print_stacktrace=1 "build/fuzz/bin/${name}er" -max_total_time="${seconds}" \
      -timeout=60 -print_final_stats=1 "${extra[@]}" -artifact_prefix="${work}/failed/" \
      "${work}/found" "fuzz/corpus/${corpus}" >"${work}/log" 2>&1; then
      grep -v '^#[0-9]' "${work}/log" | tail -80
      echo "fuzz: ${name}er failed (its log: ${work}/log; the input: ${work}/failed/)" >&2
      return 1
    fi
    grep -E '^stat::number_of_executed_units|^Done|^#[0-9]+: cov' "${work}/log" | tail -1
  done
}

suites=${DEPOTI_TEST_SUITES:-lint normal asan tsan clang-tsa windows fuzz}
for suite in ${suites}; do
  case ${suite} in
    normal | asan | tsan) run_suite "${suite}" --preset "${suite}" ;;
    lint) bash scripts/lint.sh ;;
    # Unoptimised and without the samples, to stay cheap: what it adds is the analysis.
    clang-tsa) CXX=clang++ run_suite clang-tsa -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_CXX_FLAGS=-Wthread-safety -DDEPOTI_BUILD_EXAMPLES=OFF ;;
    windows)
      ensure_windows_tools
      build_windows_clang
      trap stop_wine EXIT
      # The sample service and client are Unix programs so far.
      run_suite windows -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDEPOTI_BUILD_EXAMPLES=OFF
      ;;
    fuzz) run_fuzz ;;
    *) echo "unknown suite: ${suite}" >&2; exit 2 ;;
  esac
done
echo "=== all test runs passed"
