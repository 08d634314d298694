#!/usr/bin/env bash
# Makes the Debian packages of a build (cpack -G DEB), reads their control fields and contents,
# and runs the tools unpacked with the runtime package alone beside them.
# Usage: check_packages.sh CPACK BUILDDIR WORKDIR VERSION SOVERSION TOOLS_CHECK
set -euo pipefail
cpack=$1
build=$2
work=$3
version=$4
soversion=$5
tools_check=$6
rm -rf "${work}"
mkdir -p "${work}"

fail() {
  echo "check_packages: $*" >&2
  exit 1
}

(cd "${build}" && "${cpack}" -G DEB -B "${work}" >"${work}/cpack.log" 2>&1) ||
  fail "cpack failed: $(tail -20 "${work}/cpack.log")"

runtime=libdepoti${soversion}
shopt -s nullglob
for package in "${runtime}" libdepoti-dev depoti-tools; do
  debs=("${work}/${package}_${version}_"*.deb)
  ((${#debs[@]} == 1)) || fail "no package ${package} ${version} among: $(ls "${work}")"
  [[ $(dpkg-deb --field "${debs[0]}" Package) == "${package}" ]] ||
    fail "${debs[0]} names another package"
  dpkg-deb --info "${debs[0]}" >"${work}/${package}.info"
  dpkg-deb --contents "${debs[0]}" | awk '{print $6}' | sed 's|^\./||' >"${work}/${package}.files"
  declare "deb_${package//[-.]/_}=${debs[0]}"
done
runtime_deb=deb_${runtime//[-.]/_}
runtime_deb=${!runtime_deb}

depends() { dpkg-deb --field "$1" Depends; }
# The development files and the tools need the runtime of exactly their version.
for deb in "${deb_libdepoti_dev}" "${deb_depoti_tools}"; do
  [[ $(depends "${deb}") == *"${runtime} (= ${version})"* ]] ||
    fail "$(basename "${deb}") does not depend on ${runtime} (= ${version}): $(depends "${deb}")"
done
[[ $(depends "${deb_depoti_tools}") == *libsqlite3* ]] ||
  fail "depoti-tools does not depend on SQLite: $(depends "${deb_depoti_tools}")"
[[ $(dpkg-deb --info "${runtime_deb}" shlibs) == *"libdepoti ${soversion} ${runtime}"* ]] ||
  fail "${runtime} has no shlibs entry for libdepoti ${soversion}"

# Each file in the package it belongs to.
has() { grep -Eq "$2" "${work}/$1.files" || fail "$1 lacks $2"; }
lacks() { ! grep -Eq "$2" "${work}/$1.files" || fail "$1 holds $(grep -E "$2" "${work}/$1.files")"; }
for library in depoti relay kio; do
  has "${runtime}" "^usr/lib/lib${library}\.so\.${soversion//./\\.}$"
  has libdepoti-dev "^usr/lib/lib${library}\.so$"
done
lacks "${runtime}" '^usr/(include|bin)/|\.so$|/cmake/|/pkgconfig/'
has libdepoti-dev '^usr/include/depoti/depoti\.h$'
has libdepoti-dev '^usr/lib/cmake/depoti/depotiConfig\.cmake$'
has libdepoti-dev '^usr/lib/pkgconfig/depoti\.pc$'
lacks libdepoti-dev '\.so\.|^usr/bin/'
has depoti-tools '^usr/bin/depotd$'
has depoti-tools '^usr/bin/depotctl$'
has depoti-tools '^usr/share/man/man[1-8]/depotctl\.[1-8]$'
lacks depoti-tools '^usr/(include|lib)/.*\.(h|so.*)$'

# Unpacked together, the runtime and the tools run.
root=${work}/root
for deb in "${runtime_deb}" "${deb_depoti_tools}"; do
  dpkg-deb --extract "${deb}" "${root}"
done
bash "${tools_check}" "${root}/usr/bin" "${work}/tools-run" "${version}"
echo "check_packages: ${runtime}, libdepoti-dev and depoti-tools ${version} built and checked"
