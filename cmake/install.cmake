# What an install puts where, by component: runtime (the shared libraries, and on Windows the
# compiler's runtime DLLs beside them), dev (headers, the libraries' link names and import
# libraries, the CMake package and the pkg-config files). The tools add theirs in examples/.
include(CMakePackageConfigHelpers)

install(TARGETS depoti_kio depoti_relay depoti EXPORT depotiTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(MINGW)
  # The DLLs need the compiler's runtime beside them on a Windows machine.
  install(FILES ${DEPOTI_MINGW_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR}
    COMPONENT runtime)
endif()

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/depoti ${PROJECT_SOURCE_DIR}/kio/include/kio
  ${PROJECT_SOURCE_DIR}/relay/include/relay
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

set(DEPOTI_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/depoti)
install(EXPORT depotiTargets NAMESPACE depoti:: DESTINATION ${DEPOTI_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/depotiConfig.cmake.in
  ${PROJECT_BINARY_DIR}/depotiConfig.cmake INSTALL_DESTINATION ${DEPOTI_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/depotiConfigVersion.cmake
  COMPATIBILITY ${DEPOTI_COMPATIBILITY})
install(FILES ${PROJECT_BINARY_DIR}/depotiConfig.cmake
  ${PROJECT_BINARY_DIR}/depotiConfigVersion.cmake
  DESTINATION ${DEPOTI_CMAKE_DIR} COMPONENT dev)

# pkg-config files beside the CMake package, relocatable: paths are taken from where the file is.
file(RELATIVE_PATH DEPOTI_PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" DEPOTI_PC_PREFIX "${DEPOTI_PC_PREFIX}")
foreach(pc depoti relay kio)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT dev)
endforeach()
