# Adds the test that every GoogleTest program made in the given folders names its tests the same
# in every run, as CTest shows them; programs added there later are found without being listed.
function(depoti_collect_gtest_programs dir out)
  set(found "")
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(libraries ${target} LINK_LIBRARIES)
    if(type STREQUAL "EXECUTABLE" AND libraries MATCHES "(^|;)GTest::gtest(;|$)")
      list(APPEND found "$<TARGET_FILE:${target}>")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    depoti_collect_gtest_programs(${subdir} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(depoti_add_test_names_check dir)
  depoti_collect_gtest_programs(${dir} programs)
  list(JOIN programs " " programs)
  add_test(NAME test_names_are_stable
    COMMAND ${CMAKE_COMMAND} "-DPROGRAMS=${programs}"
      "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}" -DCTEST=${CMAKE_CTEST_COMMAND}
      -DBUILD=${PROJECT_BINARY_DIR}
      -P ${PROJECT_SOURCE_DIR}/tests/names/check_test_names.cmake)
  set_tests_properties(test_names_are_stable PROPERTIES TIMEOUT 300)
endfunction()
