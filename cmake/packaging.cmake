# Debian packages, one per install component (cpack -G DEB in a build folder):
#   libdepoti<SOVERSION>  the shared libraries (runtime)
#   libdepoti-dev         headers, CMake package, pkg-config files, link names (dev)
#   depoti-tools          depotd and depotctl with their man pages and completion (tools)
# The runtime package is named after the SONAME, so that two ABI versions can be installed side
# by side; the others depend on the runtime of exactly their version.
set(CPACK_PACKAGE_NAME depoti)
set(CPACK_PACKAGE_VENDOR "depoti")
set(CPACK_PACKAGE_CONTACT "depoti maintainers <depoti@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Remote-call library for the Depot service")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libdepoti${DEPOTI_SOVERSION})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "depoti shared libraries: the Depot binding (libdepoti), its messaging runtime (librelay)\n\
and diagnostics (libkio)")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libdepoti-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "depoti development files: headers, CMake package and pkg-config files")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME depoti-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "depotd, a Depot service over real working files, and depotctl, its command-line client")

# The system libraries the packaged programs need (libc, libstdc++, libsqlite3) become
# dependencies, and the runtime package gets a shlibs file and runs ldconfig; depoti's own
# libraries are named by the component dependencies above. This takes dpkg-shlibdeps (dpkg-dev),
# file and readelf.
find_program(DEPOTI_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(DEPOTI_FILE file)
find_program(DEPOTI_READELF readelf)
if(DEPOTI_DPKG_SHLIBDEPS AND DEPOTI_FILE AND DEPOTI_READELF)
  set(DEPOTI_DEB_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The tools' own libraries are those just built (the runtime package brings them).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/lib)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
else()
  set(DEPOTI_DEB_SHLIBS OFF)
  message(STATUS "Debian packages without system dependencies: dpkg-shlibdeps, file or "
    "readelf is missing")
endif()

include(CPack)
