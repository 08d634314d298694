#!/usr/bin/env bash
# scripts/msvc_check.sh finds each kind of code that an MSVC build would refuse, planted one at a
# time in a small tree, and passes that tree without it; also the look-alikes it must let be.
#   msvc_check_test.sh SOURCE WORK
set -uo pipefail
source_dir=$1
work=$2
check=${source_dir}/scripts/msvc_check.sh
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# A tree with the platform shim and one file of each kind, all as the check wants them.
fresh_tree() {
  rm -rf "${work}"
  mkdir -p "${work}/relay/src/platform" "${work}/include/depoti" "${work}/fuzz" "${work}/kio/src"
  cp "${source_dir}/relay/src/platform/cpu_relax.h" "${work}/relay/src/platform/"
  cat >"${work}/include/depoti/planted.h" <<'EOF'
#pragma once
#include <cstddef>
#include <string>
#define DEPOTI_API
#define DEPOTI_STD_IN_INTERFACE_BEGIN
#define DEPOTI_STD_IN_INTERFACE_END
class DEPOTI_API Planted {
public:
    std::string Name() const;
    std::string Longer(int a,
                       std::string b) const;
    std::size_t count = 0;
    DEPOTI_STD_IN_INTERFACE_BEGIN
    std::string marked;
    DEPOTI_STD_IN_INTERFACE_END
private:
    struct State;
    State* state_;
};
DEPOTI_STD_IN_INTERFACE_BEGIN
class DEPOTI_API Based : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
DEPOTI_STD_IN_INTERFACE_END
EOF
  cat >"${work}/fuzz/driver.cpp" <<'EOF'
#if !defined(_WIN32)
#include <unistd.h>
#endif
#include <filesystem>
const char* kWord = "yield";
EOF
  cat >"${work}/kio/src/plain.cpp" <<'EOF'
// Reads nothing with getenv(): kio::Environment does.
#include <string>
EOF
}

# name | file to change | text appended | what the check must say
cases=(
  "dirent|fuzz/driver.cpp|#include <dirent.h>|POSIX header outside an #if"
  "sys header|kio/src/plain.cpp|#include <sys/stat.h>|POSIX header outside an #if"
  "getenv|kio/src/plain.cpp|const char* home = std::getenv(\"HOME\");|reads the environment itself"
  "plain getenv|fuzz/driver.cpp|const char* p = getenv(\"PATH\");|reads the environment itself"
  "pause|kio/src/plain.cpp|inline void Spin() { __builtin_ia32_pause(); }|a spin pause of its own"
  "pragma|kio/src/plain.cpp|#pragma GCC diagnostic ignored \"-Wshadow\"|#pragma GCC or clang without"
  "attribute|kio/src/plain.cpp|int Hidden() __attribute__((visibility(\"hidden\")));|__attribute__ with no branch"
  "std member|include/depoti/planted.h|class DEPOTI_API Named { std::string name; };|standard-library member"
  "std member, two lines|include/depoti/planted.h|class DEPOTI_API Listed {
public:
    std::vector<
        int> items;
};|standard-library member"
  "std base|include/depoti/planted.h|class DEPOTI_API Failure : public std::runtime_error {};|standard-library base"
  "std member of a class marked for its base|include/depoti/planted.h|DEPOTI_STD_IN_INTERFACE_BEGIN
class DEPOTI_API Shared : public std::enable_shared_from_this<Shared> {
    std::mutex mutex_;
};
DEPOTI_STD_IN_INTERFACE_END|standard-library member"
)

fresh_tree
out=$(bash "${check}" "${work}" 2>&1) || fail "the clean tree has findings: ${out}"

for entry in "${cases[@]}"; do
  IFS='|' read -r name file text expected <<<"${entry}"
  # The text may span lines: everything between the second and the last separator.
  text=${entry#*|*|}
  text=${text%|*}
  fresh_tree
  printf '%s\n' "${text}" >>"${work}/${file}"
  out=$(bash "${check}" "${work}" 2>&1)
  rc=$?
  if ((rc == 0)); then
    fail "${name}: not found"
  elif [[ ${out} != *"${expected}"* ]]; then
    fail "${name}: found as something else: ${out}"
  elif [[ ${out} != *"${file}"* ]]; then
    fail "${name}: found in another file: ${out}"
  fi
done

# The shim itself must pause for MSVC's names.
fresh_tree
sed -i 's/_M_X64/_M_NONE/g' "${work}/relay/src/platform/cpu_relax.h"
out=$(bash "${check}" "${work}" 2>&1) && fail "a shim without _M_X64 passed"
[[ ${out} == *"no pause under _M_X64"* ]] || fail "a shim without _M_X64: ${out}"

rm -rf "${work}"
if ((failures > 0)); then
  echo "${failures} failure(s)"
  exit 1
fi
echo "every planted case was found, and nothing else"
