# Installs the build into a fresh prefix, builds the consumer project against it and runs it.
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}/prefix
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
set(cross "")
if(TOOLCHAIN)
  # A cross toolchain looks for packages under the target system's root only: the package is
  # named by its folder instead.
  set(cross -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -Ddepoti_DIR=${WORK}/prefix/lib/cmake/depoti)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/build ${cross}
  -DCMAKE_PREFIX_PATH=${WORK}/prefix -DCMAKE_BUILD_TYPE=Release RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "configuring the consumer failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK}/build RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "building the consumer failed: ${rc}")
endif()
if(EMULATOR)
  # The package's DLLs are found beside its programs, in the prefix's bin folder.
  string(REPLACE "/" "\\" bin "Z:${WORK}/prefix/bin")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "WINEPATH=${bin}"
    ${EMULATOR} ${WORK}/build/consumer.exe RESULT_VARIABLE rc OUTPUT_VARIABLE out)
else()
  execute_process(COMMAND ${WORK}/build/consumer RESULT_VARIABLE rc OUTPUT_VARIABLE out)
endif()
message(STATUS "consumer said: ${out}")
if(rc OR NOT out MATCHES "reply: FILETYPE_SPOOL")
  message(FATAL_ERROR "the consumer failed: ${rc}")
endif()
