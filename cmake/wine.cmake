# A cross build for Windows runs its tests under Wine: CTest starts every test program through a
# wrapper (the cross-compiling emulator) that sets Wine up for this build folder.
if(NOT DEPOTI_WINE OR NOT DEPOTI_WINESERVER OR CMAKE_CROSSCOMPILING_EMULATOR)
  return()
endif()

# Wine reads its DLL search path as Windows paths; its drive Z: is the root of the host.
set(DEPOTI_WINEPATH "")
foreach(dll IN LISTS DEPOTI_MINGW_RUNTIME_DLLS)
  get_filename_component(dir "${dll}" DIRECTORY)
  string(REPLACE "/" "\\" dir "Z:${dir}")
  list(APPEND DEPOTI_WINEPATH "${dir}")
endforeach()
list(REMOVE_DUPLICATES DEPOTI_WINEPATH)
list(JOIN DEPOTI_WINEPATH ";" DEPOTI_WINEPATH)

set(DEPOTI_WINEPREFIX ${PROJECT_BINARY_DIR}/wine-prefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${PROJECT_BINARY_DIR}/wine-run.sh
  @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_BINARY_DIR}/wine-run.sh)
