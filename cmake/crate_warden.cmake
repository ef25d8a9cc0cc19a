# SPDX-License-Identifier: MIT
# Helpers that keep the per-folder CMakeLists.txt files to a few lines.

# Test code is compiled with these options, after the build type's own: half the compile time
# of -O2 -g (measured on the end-to-end cull test: 18.5 s of CPU at -O2 -g, 9.7 s at -O1 -g1),
# and test code gains nothing from -O2. Line tables are enough for a failing test's stack.
# What the tests exercise, the libraries and the binary, keeps the build type's options.
# Fixtures write with plain write(2) and check what they wrote by reading it back, so glibc's
# fortified declarations (the package build's flags, which the default build shares) would only
# add noise there.
set(CW_TEST_COMPILE_OPTIONS -O1 -g1 -Wno-unused-result CACHE STRING
    "Compile options of test code (after the build type's)")

# cw_test_code(<target>): marks <target> as test code.
function(cw_test_code target)
  target_compile_options(${target} PRIVATE ${CW_TEST_COMPILE_OPTIONS})
endfunction()

# cw_library(<name> SOURCES <src>... [DEPS <target>...])
# Builds the static library cw_<name>. Headers are included from the repository root
# ("lib/text/duration.hpp"), so every library exposes the root as its include directory.
# A library below tests/ is test code.
function(cw_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(cw_${name} STATIC ${ARG_SOURCES})
  target_include_directories(cw_${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(cw_${name} PUBLIC ${ARG_DEPS} fmt::fmt Threads::Threads)
  if(CMAKE_CURRENT_SOURCE_DIR MATCHES "^${PROJECT_SOURCE_DIR}/tests/")
    cw_test_code(cw_${name})
  endif()
endfunction()

# cw_test(<name> SOURCES <src>... [DEPS <target>...] [PROPERTIES <ctest property>...])
# Builds the GoogleTest binary <name> and registers each case with ctest.
function(cw_test name)
  if(NOT CW_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  cw_test_code(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE CW_BINARY_DIR="${PROJECT_BINARY_DIR}"
                                             CW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${ARG_PROPERTIES})
endfunction()

# cw_folder(<name> [DEPS <target>...] [TEST_DEPS <target>...])
# The usual folder: every *.cpp that is not a *_test.cpp builds the library cw_<name>, and
# every *_test.cpp builds the test binary <name>_test. New files join at the next build.
function(cw_folder name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;TEST_PROPERTIES" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources ${all_sources})
  list(FILTER lib_sources EXCLUDE REGEX "_test\\.cpp$")
  set(test_sources ${all_sources})
  list(FILTER test_sources INCLUDE REGEX "_test\\.cpp$")
  if(lib_sources)
    cw_library(${name} SOURCES ${lib_sources} DEPS ${ARG_DEPS})
  else()
    add_library(cw_${name} INTERFACE)
    target_include_directories(cw_${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(cw_${name} INTERFACE ${ARG_DEPS} fmt::fmt Threads::Threads)
  endif()
  if(test_sources)
    cw_test(${name}_test SOURCES ${test_sources} DEPS cw_${name} ${ARG_TEST_DEPS}
            PROPERTIES ${ARG_TEST_PROPERTIES})
  endif()
endfunction()
