# Installs the build into a fresh prefix, builds the consumer project against it, once through
# find_package and once through pkg-config, and runs both; checks the ABI version the libraries
# and the package promise, what each install component holds, and that the tools installed with
# only the runtime beside them run.
# WINDOWS and MSVC say what the build was made for; a cross build to Windows runs its programs
# through EMULATOR.
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
if(EMULATOR)
  set(WINDOWS ON)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix}
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
set(cross "")
if(TOOLCHAIN)
  # A cross toolchain looks for packages under the target system's root only: the package is
  # named by its folder instead.
  set(cross -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -Ddepoti_DIR=${prefix}/lib/cmake/depoti)
endif()

function(expect_consumer_runs program how)
  get_filename_component(dir ${program} DIRECTORY)
  get_filename_component(name ${program} NAME)
  if(IS_DIRECTORY ${dir}/Release)
    set(program ${dir}/Release/${name})  # a build of many configurations (Visual Studio)
  endif()
  if(EMULATOR)
    # The package's DLLs are found beside its programs, in the prefix's bin folder.
    string(REPLACE "/" "\\" bin "Z:${prefix}/bin")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env "WINEPATH=${bin}"
      ${EMULATOR} ${program}.exe RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  elseif(WINDOWS)
    # There through the PATH; the quotes keep the list separator in the value.
    file(TO_NATIVE_PATH ${prefix}/bin bin)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env "PATH=${bin};$ENV{PATH}" ${program}.exe
      RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  else()
    execute_process(COMMAND ${program} RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  endif()
  message(STATUS "consumer built through ${how} said: ${out}")
  if(rc OR NOT out MATCHES "reply: FILETYPE_SPOOL")
    message(FATAL_ERROR "the consumer built through ${how} failed: ${rc}")
  endif()
endfunction()

# find_package, asking for this minor version.
string(REGEX MATCH "^[0-9]+\\.[0-9]+" minor_version "${VERSION}")
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build ${cross}
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release
  -DDEPOTI_REQUIRED_VERSION=${minor_version} RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "configuring the consumer failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/build --config Release
  RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "building the consumer failed: ${rc}")
endif()
expect_consumer_runs(${WORK}/build/consumer find_package)

# A newer version than this one is not offered: the next minor version is another ABI while the
# major version is 0, the next major version always.
string(REGEX MATCHALL "[0-9]+" parts "${VERSION}")
list(GET parts 0 major)
list(GET parts 1 minor)
if(major EQUAL 0)
  math(EXPR minor "${minor} + 1")
  set(newer 0.${minor})
else()
  math(EXPR major "${major} + 1")
  set(newer ${major}.0)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build-newer ${cross}
  -DCMAKE_PREFIX_PATH=${prefix} -DDEPOTI_REQUIRED_VERSION=${newer}
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE error)
# Refused as too old, not missed: CMake names the package it considered and its version.
if(NOT rc OR NOT error MATCHES "considered but not accepted:.*depotiConfig.cmake, version: ${VERSION}")
  message(FATAL_ERROR "find_package(depoti ${newer}) was not refused by ${VERSION}: ${error}")
endif()

# What each component installs, alone in a prefix of its own.
function(install_components dir)
  file(REMOVE_RECURSE ${dir})
  foreach(component IN LISTS ARGN)
    execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${dir}
      --component ${component} RESULT_VARIABLE rc OUTPUT_QUIET)
    if(rc)
      message(FATAL_ERROR "installing the ${component} component failed: ${rc}")
    endif()
  endforeach()
endfunction()
function(expect_files dir what)
  cmake_parse_arguments(EXPECT "" "" "HAS;LACKS" ${ARGN})
  file(GLOB_RECURSE files RELATIVE ${dir} ${dir}/*)
  foreach(pattern IN LISTS EXPECT_HAS)
    set(found OFF)
    foreach(file IN LISTS files)
      if(file MATCHES "${pattern}")
        set(found ON)
      endif()
    endforeach()
    if(NOT found)
      message(FATAL_ERROR "${what} has nothing that matches '${pattern}': ${files}")
    endif()
  endforeach()
  foreach(pattern IN LISTS EXPECT_LACKS)
    foreach(file IN LISTS files)
      if(file MATCHES "${pattern}")
        message(FATAL_ERROR "${what} holds ${file}, which belongs elsewhere")
      endif()
    endforeach()
  endforeach()
endfunction()

if(WINDOWS)
  # MSVC names a DLL and its import library without "lib" and with ".lib".
  if(MSVC)
    set(lib "")
    set(link_files "^lib/depoti\\.lib$")
  else()
    set(lib lib)
    set(link_files "^lib/libdepoti\\.dll\\.a$")
  endif()
  set(shared_libraries "^bin/${lib}depoti\\.dll$" "^bin/${lib}relay\\.dll$"
    "^bin/${lib}kio\\.dll$")
  set(library_files "\\.dll$")
else()
  set(shared_libraries "^lib[^/]*/libdepoti\\.so\\.${SOVERSION}$"
    "^lib[^/]*/librelay\\.so\\.${SOVERSION}$" "^lib[^/]*/libkio\\.so\\.${SOVERSION}$")
  set(library_files "\\.so\\.")
  set(link_files "^lib[^/]*/libdepoti\\.so$")
endif()
set(dev_files "^include/" "/cmake/depoti/" "/pkgconfig/" "\\.so$" "\\.a$" "\\.lib$")
install_components(${WORK}/runtime runtime)
expect_files(${WORK}/runtime "the runtime component" HAS ${shared_libraries}
  LACKS ${dev_files} "^bin/depot")
install_components(${WORK}/dev dev)
expect_files(${WORK}/dev "the dev component" HAS "^include/depoti/depoti\\.h$"
  "^include/relay/relay\\.h$" "^include/kio/diagnostics\\.h$" "/cmake/depoti/depotiConfig\\.cmake$"
  "/pkgconfig/depoti\\.pc$" ${link_files} LACKS ${library_files} "^bin/")
# Every install rule names its component: none is left to the packages' guess.
install_components(${WORK}/unspecified Unspecified)
file(GLOB_RECURSE stray RELATIVE ${WORK}/unspecified ${WORK}/unspecified/*)
if(stray)
  message(FATAL_ERROR "installed without a component: ${stray}")
endif()

if(NOT WINDOWS)
  # The ABI version is in the library's name that programs record.
  find_program(READELF readelf REQUIRED)
  file(GLOB library ${prefix}/lib*/libdepoti.so)
  execute_process(COMMAND ${READELF} -d ${library} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(rc OR NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[libdepoti\\.so\\.${SOVERSION}\\]")
    message(FATAL_ERROR "libdepoti.so has not the SONAME libdepoti.so.${SOVERSION}: ${dynamic}")
  endif()
endif()

if(TOOLCHAIN OR WINDOWS)
  # pkg-config (whose flags are for a GCC-style driver) and the tools are checked on Unix only,
  # on the build's own platform.
  return()
endif()

# pkg-config: depoti.pc brings relay's and kio's own through Requires.
file(GLOB pcdirs ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
list(GET pcdirs 0 pcdir)
set(ENV{PKG_CONFIG_PATH} ${pcdir})
set(ENV{PKG_CONFIG_LIBDIR} ${pcdir})
execute_process(COMMAND pkg-config --cflags --libs depoti RESULT_VARIABLE rc OUTPUT_VARIABLE flags
  ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
if(rc)
  message(FATAL_ERROR "pkg-config --cflags --libs depoti failed: ${error}")
endif()
message(STATUS "pkg-config --cflags --libs depoti: ${flags}")
foreach(part -ldepoti -lrelay -lkio -I)
  string(FIND "${flags}" "${part}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "pkg-config gave no ${part}: ${flags}")
  endif()
endforeach()
execute_process(COMMAND pkg-config --modversion depoti OUTPUT_VARIABLE version
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT version STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config names version '${version}', the project ${VERSION}")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
execute_process(COMMAND pkg-config --variable=libdir depoti OUTPUT_VARIABLE libdir
  OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CXX} -std=c++17 ${SOURCE}/main.cpp -o ${WORK}/consumer-pc ${flags}
  -Wl,-rpath,${libdir} RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "building the consumer with pkg-config's flags failed: ${rc}")
endif()
expect_consumer_runs(${WORK}/consumer-pc pkg-config)

# The tools run from the prefix and, with their man pages and completion, are their own component.
if(TOOLS)
  set(tool_files "^bin/depotd$" "^bin/depotctl$" "^share/man/man[1-8]/depotd\\.[1-8]$"
    "^share/man/man[1-8]/depotctl\\.[1-8]$" "^share/bash-completion/completions/depotd$"
    "^share/bash-completion/completions/depotctl$"
    "^lib/systemd/system/depotd\\.service$" "^share/doc/depoti/depotd\\.env$")
  foreach(tool depotd depotctl)
    execute_process(COMMAND ${prefix}/bin/${tool} --version RESULT_VARIABLE rc
      OUTPUT_VARIABLE out)
    if(rc OR NOT out MATCHES "^${tool} ${VERSION}\nlibrary depoti ${VERSION}\n")
      message(FATAL_ERROR "installed ${tool} --version failed (${rc}): ${out}")
    endif()
  endforeach()
  # The tools with only the runtime beside them, as a package of the tools would bring them:
  # they run, and nothing for developers comes along.
  set(only ${WORK}/tools-runtime)
  install_components(${only} tools runtime)
  expect_files(${only} "the tools and runtime components" HAS ${tool_files} ${shared_libraries}
    LACKS ${dev_files})
  execute_process(COMMAND bash ${TOOLS_CHECK} ${only}/bin ${WORK}/tools-run ${VERSION}
    RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "the tools installed with the runtime component do not run")
  endif()
endif()
