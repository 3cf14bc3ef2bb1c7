# Shared build settings: warnings, sanitizers, ccache and the test helpers.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

# gold links the test programs in half the time of the default linker and
# comes with binutils; QEL_LINKER picks another one (lld, bfd) or none.
set(QEL_LINKER gold CACHE STRING "Linker for -fuse-ld= (empty: the compiler's default)")
if(QEL_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=${QEL_LINKER}" QEL_LINKER_WORKS)
  if(QEL_LINKER_WORKS)
    add_link_options(-fuse-ld=${QEL_LINKER})
  endif()
endif()

add_compile_options(-Wall -Wextra)

set(SANITIZE "" CACHE STRING "Sanitizer build: address (ASan+UBSan) or thread")
if(SANITIZE STREQUAL "address")
  # Undefined behaviour ends the test that meets it: a report that only goes
  # to a passing test's output is never read.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT SANITIZE STREQUAL "")
  message(FATAL_ERROR "SANITIZE must be empty, 'address' or 'thread'")
endif()

# Debian's hardening, as dpkg-buildflags gives it with hardening=+all, in
# every build: the root daemons parse what peers and files send them. The
# sanitizers bring their own checks of the same faults and do not take
# _FORTIFY_SOURCE's replaced functions, so their builds leave that out; a
# build without optimisation cannot fortify either. QEL_HARDENING=OFF is the
# baseline the hardening benchmark measures against.
option(QEL_HARDENING "Compile and link with Debian's hardening flags" ON)
if(QEL_HARDENING)
  include(CheckPIESupported)
  check_pie_supported()
  add_compile_options(-fstack-protector-strong -fstack-clash-protection -fcf-protection -Wformat
                      -Werror=format-security)
  if(SANITIZE STREQUAL "")
    add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  endif()
  add_link_options(-Wl,-z,relro -Wl,-z,now)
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

# Test and benchmark programs spend most of their compile time generating
# the same code again in every file: the assertion templates, the standard
# containers and the tree's inline helpers each file instantiates for
# itself. Each program is therefore a unity build of batches of its files,
# which also leaves a link step far fewer objects. Files of one program share
# one namespace in a batch, so file-local names must differ across the
# program; a file that cannot share a batch sets SKIP_UNITY_BUILD_INCLUSION
# and says why beside it. (A precompiled header of GoogleTest and the
# standard headers was tried: parsing is not where the time goes, it
# measured no faster.)
set(QEL_UNITY_BATCH 8 CACHE STRING "Files per unity batch of test and benchmark programs (0 turns unity builds off)")
function(qel_fast_compile target)
  if(QEL_UNITY_BATCH GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QEL_UNITY_BATCH})
  endif()
endfunction()

set(QEL_TEST_PRIVATE_ROOT "${CMAKE_CURRENT_LIST_DIR}/test_private_root.cpp")

# qel_add_test(<target> LABELS <label>... SOURCES <file>... [LIBS <lib>...])
# One GoogleTest executable whose tests CTest discovers and labels. Tests run
# with a fresh temporary directory in TEST_TMPDIR (see tests' own fixtures);
# the labels name the library or program and "e2e" for multi-process tests.
# Each test process gets an empty system root of its own unless one is set
# (cmake/test_private_root.cpp).
function(qel_add_test target)
  cmake_parse_arguments(T "" "TIMEOUT" "LABELS;SOURCES;LIBS" ${ARGN})
  if(NOT T_SOURCES)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # The time-out only guards against a hang; a sanitizer build runs several
  # times slower, so the guard grows with it (the tests' own bounded waits
  # are what decide).
  if(SANITIZE STREQUAL "thread")
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 4")
  elseif(SANITIZE STREQUAL "address")
    math(EXPR T_TIMEOUT "${T_TIMEOUT} * 2")
  endif()
  add_executable(${target} ${T_SOURCES} ${QEL_TEST_PRIVATE_ROOT})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  qel_fast_compile(${target})
  # Kept out of the unity batches: its constructor must stay its own.
  set_source_files_properties(${QEL_TEST_PRIVATE_ROOT} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  gtest_discover_tests(${target}
    PROPERTIES TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
  # The labels are set by a file CTest reads after the discovered tests: a
  # list of several labels does not survive gtest_discover_tests' PROPERTIES.
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  set(environment "")
  if(SANITIZE STREQUAL "thread")
    # The thread build's suppressions of system libraries, for the test and
    # every program it starts.
    set(environment " ENVIRONMENT \"TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp\"")
  endif()
  file(WRITE "${labels_file}"
    "if(DEFINED ${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${T_LABELS}\"${environment})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()

# qel_add_plugin(<target> SOURCES <file>... [LIBS <lib>...])
# A plug-in library (a loadable module) that shares no linked symbols with
# the host that loads it: its own symbols are hidden and the static libraries
# it links (its own copy of mirn-rpt among them) export nothing, so only its
# entry points, marked visible in the source, cross.
function(qel_add_plugin target)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${target} MODULE ${P_SOURCES})
  target_link_libraries(${target} PRIVATE ${P_LIBS})
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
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
  qel_fast_compile(${target})
endfunction()

# Fuzz targets. With -DQEL_FUZZ=ON (clang only; scripts/fuzz.sh) the whole
# tree is built with coverage for libFuzzer, ASan and UBSan, and each target
# becomes a libFuzzer program; in every other build the targets' entry
# functions are compiled into one GoogleTest program that replays the
# committed corpus of each, so past findings stay fixed without clang.
option(QEL_FUZZ "Build the libFuzzer targets (clang)" OFF)
if(QEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QEL_FUZZ needs clang (CXX=clang++)")
  endif()
  if(NOT SANITIZE STREQUAL "")
    message(FATAL_ERROR "QEL_FUZZ brings its own sanitizers: leave SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # scripts/fuzz.sh reads the programs and their corpora from this list.
  file(WRITE "${CMAKE_BINARY_DIR}/fuzz_targets.txt" "")
endif()
set(QEL_FUZZ_SUPPORT_DIR "${CMAKE_CURRENT_LIST_DIR}/fuzz")

# qel_add_fuzz_targets(<prefix> TARGETS <name>... LABELS <label>... [LIBS <lib>...]
#                      [INCLUDES <dir>...])
# Each <name> is <name>_fuzz.cpp in the calling folder, with its corpus in
# corpus/<name>/. Fuzz build: programs <prefix>-<name>. Other builds: the
# test program <prefix>-replay, labelled fuzz-replay and the given labels.
function(qel_add_fuzz_targets prefix)
  cmake_parse_arguments(F "" "" "TARGETS;LABELS;LIBS;INCLUDES" ${ARGN})
  if(QEL_FUZZ)
    foreach(name IN LISTS F_TARGETS)
      add_executable(${prefix}-${name} "${CMAKE_CURRENT_SOURCE_DIR}/${name}_fuzz.cpp")
      target_include_directories(${prefix}-${name} PRIVATE "${QEL_FUZZ_SUPPORT_DIR}" ${F_INCLUDES})
      target_link_libraries(${prefix}-${name} PRIVATE ${F_LIBS})
      target_link_options(${prefix}-${name} PRIVATE -fsanitize=fuzzer)
      file(APPEND "${CMAKE_BINARY_DIR}/fuzz_targets.txt"
        "${prefix}-${name} ${CMAKE_CURRENT_BINARY_DIR}/${prefix}-${name} ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}\n")
    endforeach()
    return()
  endif()
  set(sources "${QEL_FUZZ_SUPPORT_DIR}/fuzz_replay.cpp")
  set(declarations "")
  set(entries "")
  foreach(name IN LISTS F_TARGETS)
    set(src "${CMAKE_CURRENT_SOURCE_DIR}/${name}_fuzz.cpp")
    list(APPEND sources "${src}")
    set_source_files_properties("${src}" PROPERTIES
      COMPILE_DEFINITIONS "LLVMFuzzerTestOneInput=qel_fuzz_entry_${name}")
    string(APPEND declarations "extern \"C\" int qel_fuzz_entry_${name}(const uint8_t *, size_t);\n")
    string(APPEND entries "    {\"${name}\", &qel_fuzz_entry_${name}, \"${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}\"},\n")
  endforeach()
  set(table "${CMAKE_CURRENT_BINARY_DIR}/${prefix}_replay_table.inc")
  file(CONFIGURE OUTPUT "${table}" CONTENT "@declarations@static const qel_fuzz_target kTargets[] = {\n@entries@};\n" @ONLY)
  qel_add_test(${prefix}-replay LABELS fuzz-replay ${F_LABELS} SOURCES ${sources} LIBS ${F_LIBS})
  target_include_directories(${prefix}-replay PRIVATE "${QEL_FUZZ_SUPPORT_DIR}" ${F_INCLUDES})
  target_compile_definitions(${prefix}-replay PRIVATE QEL_FUZZ_REPLAY_TABLE="${table}")
endfunction()

# qel_test_uses_installed_tree(<test target>)
# The test copies the remote-access tree that the install fixture lays down
# (cmake/Install.cmake, the CTest fixture "qel-installed"): its path as
# QEL_INSTALLED_DIR, and the fixture runs before the target's tests.
function(qel_test_uses_installed_tree target)
  target_compile_definitions(${target} PRIVATE
    QEL_INSTALLED_DIR="${PROJECT_BINARY_DIR}/installed/${QEL_ONDURIX_INSTALL_DIR}")
  set(fixture_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_fixture.cmake")
  file(WRITE "${fixture_file}" "if(DEFINED ${target}_TESTS)\n  set_tests_properties("
    "\${${target}_TESTS} PROPERTIES FIXTURES_REQUIRED qel-installed)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${fixture_file}")
endfunction()
