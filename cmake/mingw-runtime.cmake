# The compiler's shared runtime DLLs that every MinGW-built program and DLL here needs at run
# time: DEPOTI_MINGW_RUNTIME_DLLS, found where the compiler keeps them.
set(DEPOTI_MINGW_RUNTIME_DLLS "")
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(IS_ABSOLUTE "${found}" AND EXISTS "${found}")
    get_filename_component(found "${found}" REALPATH)
    list(APPEND DEPOTI_MINGW_RUNTIME_DLLS "${found}")
  endif()
endforeach()
