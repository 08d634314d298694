# Cross-builds for 64-bit Windows with the MinGW-w64 compilers of the posix thread model (so that
# std::thread and std::mutex work), and runs the built programs under Wine where it is installed.
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DEPOTI_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DEPOTI_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DEPOTI_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${DEPOTI_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${DEPOTI_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian installs the 64-bit Wine loader off the PATH.
find_program(DEPOTI_WINE NAMES wine64 wine PATHS /usr/lib/wine /usr/lib64/wine
  NO_CMAKE_FIND_ROOT_PATH)
find_program(DEPOTI_WINESERVER NAMES wineserver PATHS /usr/lib/wine /usr/lib64/wine
  NO_CMAKE_FIND_ROOT_PATH)
