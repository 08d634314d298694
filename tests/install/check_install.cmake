# Installs the build into a fresh prefix, builds the consumer project against it, once through
# find_package and once through pkg-config, and runs both; checks the tools and their component.
file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/prefix)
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
  if(EMULATOR)
    # The package's DLLs are found beside its programs, in the prefix's bin folder.
    string(REPLACE "/" "\\" bin "Z:${prefix}/bin")
    execute_process(COMMAND ${CMAKE_COMMAND} -E env "WINEPATH=${bin}"
      ${EMULATOR} ${program}.exe RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  else()
    execute_process(COMMAND ${program} RESULT_VARIABLE rc OUTPUT_VARIABLE out)
  endif()
  message(STATUS "consumer built through ${how} said: ${out}")
  if(rc OR NOT out MATCHES "reply: FILETYPE_SPOOL")
    message(FATAL_ERROR "the consumer built through ${how} failed: ${rc}")
  endif()
endfunction()

# find_package
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build ${cross}
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "configuring the consumer failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/build RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "building the consumer failed: ${rc}")
endif()
expect_consumer_runs(${WORK}/build/consumer find_package)
if(TOOLCHAIN)
  # pkg-config and the tools are checked on the build's own platform.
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
  set(tool_files bin/depotd bin/depotctl share/man/man8/depotd.8 share/man/man1/depotctl.1
    share/bash-completion/completions/depotd share/bash-completion/completions/depotctl
    lib/systemd/system/depotd.service share/doc/depoti/depotd.env)
  foreach(tool depotd depotctl)
    execute_process(COMMAND ${prefix}/bin/${tool} --version RESULT_VARIABLE rc
      OUTPUT_VARIABLE out)
    if(rc OR NOT out MATCHES "^${tool} ${VERSION}\nlibrary depoti ${VERSION}\n")
      message(FATAL_ERROR "installed ${tool} --version failed (${rc}): ${out}")
    endif()
  endforeach()
  set(only ${WORK}/tools-only)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${only} --component tools
    RESULT_VARIABLE rc OUTPUT_QUIET)
  if(rc)
    message(FATAL_ERROR "installing the tools component failed: ${rc}")
  endif()
  file(GLOB_RECURSE installed RELATIVE ${only} ${only}/*)
  list(SORT installed)
  list(SORT tool_files)
  if(NOT installed STREQUAL tool_files)
    message(FATAL_ERROR "the tools component holds ${installed}, not ${tool_files}")
  endif()
endif()
