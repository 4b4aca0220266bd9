# zep_add_unit_test(name SOURCES ... LIBS ...)
# A GoogleTest program whose cases become CTest tests labelled "unit"; the
# sanitizer build runs exactly these.
function(zep_add_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  # One label only: gtest_discover_tests cannot carry a list-valued property.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS unit TIMEOUT 120)
endfunction()

# zep_add_rig_test(name SOURCES ... LIBS ...)
# A GoogleTest program that needs the real components the test script starts
# (display, sound server, RTMP server); labelled "rig".
function(zep_add_rig_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS rig TIMEOUT 300)
endfunction()
