# zep_unit_tests: every unit test program and what it needs, and nothing else.
# The sanitizer build of scripts/test builds just this target. A program,
# plug-in or helper a unit test runs or loads is therefore named with
# add_dependencies(test-program helper) beside the test; a unit test program
# declared without zep_add_unit_test joins with
# add_dependencies(zep_unit_tests program). scripts/test fails when a unit test
# of the plain build is missing from the sanitizer build.
add_custom_target(zep_unit_tests)

# Seconds a test program may take to list its cases before CTest runs them
# (GoogleTest's default is 5): a sanitizer build's program on a loaded machine
# took longer, and a failed listing stops the whole CTest run.
set(ZEP_DISCOVERY_TIMEOUT 60)

# Compiler options for the test programs' own sources (not the libraries they
# link): scripts/test gives -O0, which about halves their compile time, while
# the code under test keeps the build's optimisation.
set(ZEP_TEST_CODE_OPTIONS "" CACHE STRING "Compiler options of the test programs' own sources")
function(zep_test_code_options name)
  if(ZEP_TEST_CODE_OPTIONS)
    target_compile_options(${name} PRIVATE ${ZEP_TEST_CODE_OPTIONS})
  endif()
endfunction()

# A precompiled header shared by the test programs' C++ sources: GoogleTest
# and the standard headers most tests include. Parsing gtest.h alone costs a
# test source about as much as compiling its own code at -O0. One header is
# built per build tree (the test programs reuse it); GCC refuses a header built
# with other options (-Winvalid-pch, an error with -Werror), so each test
# program keeps the options of this target. Off by default: a compiler cache
# does not keep objects built with a precompiled header unless told to.
option(ZEP_TEST_PCH "Test programs share one precompiled header" OFF)
if(ZEP_TEST_PCH)
  # A program, so that its header is built for programs (-fPIE), as the
  # test programs' sources are.
  file(WRITE ${CMAKE_BINARY_DIR}/zep_test_pch.cpp
    "// builds the test programs' precompiled header\nint main() { return 0; }\n")
  add_executable(zep_test_pch ${CMAKE_BINARY_DIR}/zep_test_pch.cpp)
  target_link_libraries(zep_test_pch PRIVATE GTest::gtest Threads::Threads)
  zep_test_code_options(zep_test_pch)
  target_compile_definitions(zep_test_pch PRIVATE _REENTRANT)
  target_precompile_headers(zep_test_pch PRIVATE <gtest/gtest.h>
    <algorithm> <atomic> <chrono> <condition_variable> <cstdio> <cstdlib> <cstring> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <sstream> <string> <thread> <vector>)
endif()
# Test programs of several sources compiled as one (CMake's unity build):
# most of a test source's compile time at -O0 is the same for every source
# (loading the precompiled header, GoogleTest's templates, writing debug
# information), so a program of five sources costs about two of them. The
# sources of one program therefore keep their file-local names distinct. Off
# by default: an edit then recompiles the whole program.
option(ZEP_TEST_UNITY "Each test program's sources compiled as one" OFF)
function(zep_test_unity name)
  if(ZEP_TEST_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
    # A fixture in a source's anonymous namespace is no fault when the
    # sources are compiled as one; GCC then warns as if it sat in a header.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
function(zep_test_pch name)
  if(ZEP_TEST_PCH)
    # The sound server's and other libraries' flags define _REENTRANT (a
    # no-op for glibc): every test source and the header define it alike.
    target_compile_definitions(${name} PRIVATE _REENTRANT)
    target_precompile_headers(${name} REUSE_FROM zep_test_pch)
  endif()
endfunction()

# What every test program's own sources get in the test run: -O0, the
# shared precompiled header, one compilation per program. A test program
# declared without zep_add_unit_test or zep_add_rig_test calls it too.
function(zep_test_program name)
  zep_test_code_options(${name})
  zep_test_pch(${name})
  zep_test_unity(${name})
endfunction()

# zep_add_unit_test(name [SERIAL] SOURCES ... LIBS ...)
# A GoogleTest program whose cases become CTest tests labelled "unit"; the
# sanitizer build runs exactly these. SERIAL runs each case with no other
# test beside it: for cases that watch a resource other test programs take
# too (the debug shells' port range from 2500).
function(zep_add_unit_test name)
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  zep_test_program(${name})
  add_dependencies(zep_unit_tests ${name})
  set(serial FALSE)
  if(T_SERIAL)
    set(serial TRUE)
  endif()
  # One label only: gtest_discover_tests cannot carry a list-valued property.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${ZEP_DISCOVERY_TIMEOUT}
    PROPERTIES LABELS unit TIMEOUT 120 RUN_SERIAL ${serial})
endfunction()

# zep_add_rig_test(name SOURCES ... LIBS ... [NEEDS nginx|xvfb|pulse|socks])
# A GoogleTest program that needs the real components of the test rig
# (display, sound server, RTMP server, SOCKS5 proxy); labelled "rig". NEEDS
# names the one component it uses; without it the program gets them all. A plain `ctest`
# starts them through the fixtures below; scripts/test starts them once for
# the whole run and the fixtures then do nothing. Rig tests run one at a time,
# alone: real-time pacing and a shared server do not bear a loaded machine.
function(zep_add_rig_test name)
  cmake_parse_arguments(T "" "NEEDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  zep_test_program(${name})
  if(T_NEEDS)
    set(fixture rig_${T_NEEDS})
  else()
    set(fixture rig)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT ${ZEP_DISCOVERY_TIMEOUT}
    PROPERTIES LABELS rig TIMEOUT 300 RUN_SERIAL TRUE FIXTURES_REQUIRED ${fixture}
               ENVIRONMENT "ZORB_RIG_STATE=${ZEP_RIG_STATE}")
endfunction()

# The rig's fixtures: one start and one stop test per component. The start
# tests also set up the fixture "rig", so a program needing all of them
# requires that one name (a discovered test can carry one value only).
set(ZEP_RIG_STATE ${CMAKE_BINARY_DIR}/rig)
foreach(comp nginx xvfb pulse socks)
  add_test(NAME rig_start_${comp}
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/rig_fixture.sh start ${comp} ${ZEP_RIG_STATE})
  add_test(NAME rig_stop_${comp}
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/rig_fixture.sh stop ${comp} ${ZEP_RIG_STATE})
  set_tests_properties(rig_start_${comp} PROPERTIES FIXTURES_SETUP "rig_${comp};rig" TIMEOUT 60 LABELS rig)
  set_tests_properties(rig_stop_${comp} PROPERTIES FIXTURES_CLEANUP "rig_${comp};rig" TIMEOUT 60 LABELS rig
                       DEPENDS rig_start_${comp})
endforeach()
