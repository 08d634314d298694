#!/usr/bin/env bash
# What an MSVC or clang-cl build would refuse and the GCC and Clang builds here take, found by
# reading the sources (the windows suite's Clang build in Microsoft mode finds the rest, such as a
# parameter that hides a member):
#  - a POSIX-only header (<dirent.h>, <unistd.h>, <pthread.h>, <sys/...>) included unguarded in
#    code that Windows builds (all but the Unix socket carrier, the POSIX shims, the sample
#    programs and the Unix-only tests and benchmarks);
#  - std::getenv anywhere but in kio::Environment, the one reader of the environment;
#  - a spin pause outside the platform shim, or a shim without MSVC's architecture names;
#  - a "#pragma GCC" or "#pragma clang", or an __attribute__, in a file with no MSVC branch;
#  - an exported class with a data member or a base of a standard-library type, unless it is
#    one of those marked ..._STD_IN_INTERFACE_BEGIN/END (the few that callers use as they are).
# Each finding is printed as file:line: what; the exit status is the number of findings (at most
# 100). Run from the repository root, or with the root to read as the argument.
set -uo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "${root}" || exit 100
findings=0
found() {
  echo "$1: $2"
  findings=$((findings + 1))
}

sources() {
  find "$@" -type f \( -name '*.h' -o -name '*.cpp' \) 2>/dev/null | sort
}
all=$(sources include src relay kio examples tests bench fuzz)
# What the Windows build compiles; the rest is for Unix only.
windows=$(sources include src relay kio fuzz tests/support tests/relay tests/windows \
  tests/windows_process tests/windows_raw tests/kio tests/depoti_calls tests/depoti_values |
  grep -Ev '^relay/src/socket/|/platform/posix/|^fuzz/transport_fuzz\.cpp$')

# POSIX headers outside a preprocessor branch.
for file in ${windows}; do
  while IFS= read -r hit; do
    found "${file}:${hit%%:*}" "POSIX header outside an #if: ${hit#*:}"
  done < <(awk '
    /^[ \t]*#[ \t]*if/ { depth++ }
    /^[ \t]*#[ \t]*endif/ { depth-- }
    depth == 0 && /^[ \t]*#[ \t]*include[ \t]*<(dirent|unistd|pthread|sys\/[a-z_]+)\.h>/ {
      print FNR ":" $0
    }' "${file}")
done

# std::getenv, and the plain getenv of C, outside the helper.
for file in ${all}; do
  [[ ${file} == kio/src/environment.cpp ]] && continue
  while IFS= read -r hit; do
    found "${file}:${hit%%:*}" "reads the environment itself (use kio::Environment)"
  done < <(grep -nE '(^|[^_A-Za-z0-9])getenv[ \t]*\(' "${file}" | grep -vE '^[0-9]+:[ \t]*//')
done

# The spin pause: in the platform shim only, and there for MSVC's architectures too.
shim=relay/src/platform/cpu_relax.h
for file in ${all}; do
  [[ ${file} == "${shim}" ]] && continue
  while IFS= read -r hit; do
    found "${file}:${hit%%:*}" "a spin pause of its own (use platform::CpuRelax)"
  done < <(grep -nE '__builtin_ia32_pause|_mm_pause|__yield[ \t]*\(|asm.*"yield"' "${file}")
done
if [[ -f ${shim} ]]; then
  for name in _M_X64 _M_ARM64 __x86_64__ __aarch64__; do
    grep -q "defined(${name})" "${shim}" || found "${shim}" "no pause under ${name}"
  done
else
  found "${shim}" "missing"
fi

# GCC's and Clang's pragmas and attributes only where the file has a branch for MSVC or other
# compilers.
for file in ${windows}; do
  if grep -qE '^[ \t]*#[ \t]*pragma[ \t]+(GCC|clang)' "${file}" && ! grep -q '_MSC_VER' "${file}"; then
    found "${file}" "#pragma GCC or clang without an _MSC_VER alternative"
  fi
  if grep -q '__attribute__' "${file}" &&
    ! grep -qE '^[ \t]*#[ \t]*(if|elif).*(_MSC_VER|_WIN32|__GNUC__|__clang__)' "${file}"; then
    found "${file}" "__attribute__ with no branch for MSVC"
  fi
done

# Exported classes: standard-library members and bases, unmarked. A class is exported when its
# head names an API macro; its members are the declarations at its own brace depth that are not
# functions (no parenthesis once template arguments are dropped), read whole across lines. A mark
# around a whole class counts for its bases, not for its members, which are marked one by one. The
# standard library's integer names (std::size_t, std::uint64_t...) are not classes.
for file in $(sources include relay/include kio/include); do
  while IFS= read -r hit; do
    found "${file}:${hit%%:*}" "${hit#*:}"
  done < <(awk '
    function strip(text) {
      while (text ~ /<[^<>]*>/) gsub(/<[^<>]*>/, "", text)
      return text
    }
    function check(text, at) {
      if (marked || text !~ /;/) return
      if (text ~ /^[ \t]*(using|typedef|friend|enum|static_assert)[ \t]/) return
      if (text !~ /^[ \t]*((static|mutable|const|inline)[ \t]+)*(::)?std::/) return
      if (text ~ /^[ \t]*((static|mutable|const|inline)[ \t]+)*(::)?std::(u?int(8|16|32|64|max|ptr)_t|size_t|ptrdiff_t|nullptr_t|max_align_t|byte)[ \t&*]/) return
      if (strip(text) ~ /\(/) return
      gsub(/[ \t]+/, " ", text)
      print at ":exported class with a standard-library member:" text
    }
    /_STD_IN_INTERFACE_BEGIN/ { marked = 1; next }
    /_STD_IN_INTERFACE_END/ { marked = 0; next }
    !inside && !heading && /^[ \t]*(class|struct)[ \t]+[A-Z]+_API[ \t]+[A-Za-z_]+/ {
      head = ""; heading = 1; headline = FNR; headmarked = marked
    }
    heading {
      line = $0
      sub(/\/\/.*/, "", line)
      brace = index(line, "{")
      if (brace == 0) {
        head = head " " line
        if (line ~ /;/) heading = 0
        next
      }
      head = head " " substr(line, 1, brace - 1)
      heading = 0; inside = 1; depth = 1; statement = ""
      if (head ~ /std::/ && !headmarked) {
        print headline ":exported class with a standard-library base"
      }
      # A mark around the whole class is taken for its bases only: its members are checked.
      outer = marked; marked = 0
      # What follows the brace on the same line is the body.
      line = substr(line, brace + 1)
      started = 1
    }
    inside {
      if (!started) {
        line = $0
        sub(/\/\/.*/, "", line)
      }
      started = 0
      if (line ~ /^[ \t]*(public|protected|private)[ \t]*:[ \t]*$/) next
      if (depth == 1) {
        if (statement == "") at = FNR
        statement = statement " " line
        if (line ~ /[;{}]/) {
          if (line ~ /;/ && line !~ /{/) check(statement, at)
          statement = ""
        }
      }
      opened = gsub(/{/, "{", line); closed = gsub(/}/, "}", line)
      depth += opened - closed
      if (depth <= 0) { inside = 0; marked = outer }
    }' "${file}")
done

if ((findings > 0)); then
  echo "${findings} finding(s) of code that an MSVC or clang-cl build would refuse" >&2
  exit $((findings > 100 ? 100 : findings))
fi
echo "=== nothing that an MSVC or clang-cl build would refuse"
