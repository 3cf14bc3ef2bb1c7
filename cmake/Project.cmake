# Shared build settings: warnings, sanitizers, ccache and the test helpers.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

add_compile_options(-Wall -Wextra)

set(SANITIZE "" CACHE STRING "Sanitizer build: address (ASan+UBSan) or thread")
if(SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT SANITIZE STREQUAL "")
  message(FATAL_ERROR "SANITIZE must be empty, 'address' or 'thread'")
endif()

option(QEL_DEVELOPMENT_KEYS "Accept the development signing keys (never in a release)" OFF)
option(QEL_BUILD_BENCHMARKS "Build the benchmark programs" ON)

find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)
if(QEL_BUILD_BENCHMARKS)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    message(STATUS "Google Benchmark not found: benchmarks are not built")
    set(QEL_BUILD_BENCHMARKS OFF)
  endif()
endif()

# qel_add_test(<target> LABELS <label>... SOURCES <file>... [LIBS <lib>...])
# One GoogleTest executable whose tests CTest discovers and labels. Tests run
# with a fresh temporary directory in TEST_TMPDIR (see tests' own fixtures);
# the labels name the library or program and "e2e" for multi-process tests.
function(qel_add_test target)
  cmake_parse_arguments(T "" "TIMEOUT" "LABELS;SOURCES;LIBS" ${ARGN})
  if(NOT T_SOURCES)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${target}
    PROPERTIES TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
  # The labels are set by a file CTest reads after the discovered tests: a
  # list of several labels does not survive gtest_discover_tests' PROPERTIES.
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(WRITE "${labels_file}"
    "if(DEFINED ${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()

# qel_add_benchmark(<target> SOURCES <file>... [LIBS <lib>...])
# Built by the default build, never run by CTest.
function(qel_add_benchmark target)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT QEL_BUILD_BENCHMARKS OR NOT B_SOURCES)
    return()
  endif()
  add_executable(${target} ${B_SOURCES})
  target_link_libraries(${target} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()
