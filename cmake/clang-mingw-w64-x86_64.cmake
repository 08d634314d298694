# Builds the libraries for 64-bit Windows with Clang in place of GCC, on the headers and import
# libraries of the MinGW-w64 cross compiler, with Microsoft extensions on and their warnings as
# errors: what an MSVC or clang-cl build would refuse shows up here without either of them.
#   cmake -S . -B build/windows-clang -DCMAKE_TOOLCHAIN_FILE=cmake/clang-mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DEPOTI_MINGW_TRIPLE x86_64-w64-mingw32)
set(DEPOTI_MINGW_GXX ${DEPOTI_MINGW_TRIPLE}-g++-posix)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET x86_64-w64-windows-gnu)
set(CMAKE_CXX_COMPILER_TARGET x86_64-w64-windows-gnu)
set(CMAKE_RC_COMPILER ${DEPOTI_MINGW_TRIPLE}-windres)

# Clang does not find the C++ headers of the cross GCC by itself: they are the ones its own
# driver lists, taken as system headers in the same order.
execute_process(COMMAND ${DEPOTI_MINGW_GXX} -xc++ -E -v -
  INPUT_FILE /dev/null OUTPUT_QUIET ERROR_VARIABLE gxx_search RESULT_VARIABLE gxx_result)
if(NOT gxx_result EQUAL 0)
  message(FATAL_ERROR "${DEPOTI_MINGW_GXX} is needed for its headers and libraries")
endif()
string(REGEX REPLACE ".*#include <...> search starts here:\n(.*)End of search list.*" "\\1"
  gxx_search "${gxx_search}")
string(REGEX REPLACE "[ \t]*\n[ \t]*" ";" gxx_search "${gxx_search}")
set(flags "-nostdinc++")
foreach(dir IN LISTS gxx_search)
  string(STRIP "${dir}" dir)
  if(dir MATCHES "/c\\+\\+")
    get_filename_component(dir "${dir}" REALPATH)
    string(APPEND flags " -isystem ${dir}")
  endif()
endforeach()
# A parameter or local that hides another name (MSVC: C4456-C4458) and a narrowing that MSVC
# names at /W4 (C4244, C4267) are errors too.
set(CMAKE_CXX_FLAGS_INIT
  "${flags} -fms-extensions -Wmicrosoft -Wshadow-all -Wshorten-64-to-32 -Wimplicit-int-conversion")
set(CMAKE_C_FLAGS_INIT "-fms-extensions -Wmicrosoft")

# The cross GCC's runtime libraries (its threads too, which its own driver adds) and its linker;
# the compile flags above are also on the link lines, where they do nothing.
execute_process(COMMAND ${DEPOTI_MINGW_GXX} -print-libgcc-file-name
  OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(libgcc_dir "${libgcc}" DIRECTORY)
find_program(DEPOTI_MINGW_LD ${DEPOTI_MINGW_TRIPLE}-ld REQUIRED)
find_program(CMAKE_AR ${DEPOTI_MINGW_TRIPLE}-ar REQUIRED)
find_program(CMAKE_RANLIB ${DEPOTI_MINGW_TRIPLE}-ranlib REQUIRED)
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "--ld-path=${DEPOTI_MINGW_LD} -L${libgcc_dir} -pthread -Wno-unused-command-line-argument")
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/${DEPOTI_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
