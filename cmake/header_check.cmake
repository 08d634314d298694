# Each public header compiled alone, as a user's file that includes only it, with depoti's own
# warnings: a header that needs another one first, or that the compiler refuses in a user's
# build (the import side of the export macros), fails here.
file(GLOB DEPOTI_PUBLIC_HEADERS RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/include/depoti/*.h
  ${PROJECT_SOURCE_DIR}/relay/include/relay/*.h
  ${PROJECT_SOURCE_DIR}/kio/include/kio/*.h)
set(header_sources "")
foreach(header IN LISTS DEPOTI_PUBLIC_HEADERS)
  string(REGEX REPLACE "^(.*/)?include/" "" included "${header}")
  string(MAKE_C_IDENTIFIER "${included}" stem)
  set(source ${PROJECT_BINARY_DIR}/header_check/${stem}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "#include <${included}>\n")
  list(APPEND header_sources ${source})
endforeach()
add_library(depoti_header_check OBJECT ${header_sources})
target_link_libraries(depoti_header_check PRIVATE depoti)
