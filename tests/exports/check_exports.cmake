# The shared library exports its entry points and public classes, and nothing of its internal
# proxy, stub and connector classes; the public headers declare none of those classes either.
# A Windows DLL lists its exports in its export table (read with OBJDUMP and CXXFILT for the
# GNU toolchain's names, with DUMPBIN and UNDNAME for MSVC's), an ELF library in its dynamic
# symbol table.
if(DUMPBIN)
  execute_process(COMMAND ${DUMPBIN} /EXPORTS ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  string(REGEX MATCHALL "\\?[^ \t\r\n]+" decorated "${dump}")
  if(rc OR NOT decorated)
    message(FATAL_ERROR "no export table read from ${LIBRARY}")
  endif()
  list(JOIN decorated "\n" decorated)
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/exports-decorated.txt "${decorated}\n")
  execute_process(COMMAND ${UNDNAME} ${CMAKE_CURRENT_BINARY_DIR}/exports-decorated.txt
    OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "${UNDNAME} failed on the names exported by ${LIBRARY}")
  endif()
  # MSVC's spelling of a signature: "(void)" for "()", "enum X" and "class X" for X.
  string(REPLACE "(void)" "()" symbols "${symbols}")
  string(REGEX REPLACE "(enum|class|struct) " "" symbols "${symbols}")
elseif(OBJDUMP)
  execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} COMMAND ${CXXFILT} OUTPUT_VARIABLE dump
    RESULT_VARIABLE rc)
  string(FIND "${dump}" "[Ordinal/Name Pointer] Table" at)
  if(rc OR at EQUAL -1)
    message(FATAL_ERROR "no export table read from ${LIBRARY}")
  endif()
  string(SUBSTRING "${dump}" ${at} -1 symbols)
else()
  execute_process(COMMAND nm -D -C --defined-only ${LIBRARY} OUTPUT_VARIABLE symbols
    RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "nm failed on ${LIBRARY}")
  endif()
endif()
set(required
  "vexo::iface::depoti::IDepot::Connect()"
  "vexo::iface::depoti::IDepot::ConnectUsingBrokers("
  "vexo::iface::depoti::IDepot::RegisterServer("
  "vexo::iface::depoti::IDepot::RegisterServerUsingBrokers("
  "vexo::iface::depoti::IDepot::UnregisterServer()"
  "vexo::iface::depoti::MakeInterfaceBrokers()"
  "vexo::iface::depoti::InterfaceBroker::makeFileStub("
  "vexo::iface::depoti::FileMarshaller::Decode("
  "vexo::iface::depoti::RecoveredFilesListMarshaller::Encode("
  "vexo::iface::depoti::RecoveredFile::toString"
  "vexo::iface::depoti::FromString<vexo::iface::depoti::FileType>("
  "vexo::iface::depoti::LibraryVersion()"
  "vexo::iface::depoti::InterfaceVersion()")
foreach(symbol IN LISTS required)
  string(FIND "${symbols}" "${symbol}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "not exported: ${symbol}")
  endif()
endforeach()
foreach(internal DepotProxy FileProxy DepotStub FileStub IDepotConnector)
  if(symbols MATCHES "vexo::iface::depoti::${internal}[:<( ]")
    message(FATAL_ERROR "internal class ${internal} is exported")
  endif()
endforeach()
file(GLOB headers ${HEADERS}/*.h)
foreach(header IN LISTS headers)
  file(READ ${header} text)
  if(text MATCHES "(class|struct) +[A-Za-z]*(Proxy|Stub|Connector)[ \n:{]")
    message(FATAL_ERROR "${header} declares an internal class")
  endif()
endforeach()
message(STATUS "exports are as intended")
