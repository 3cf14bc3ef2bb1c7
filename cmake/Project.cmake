# Shared build settings: warnings, sanitizers, ccache and the test helpers.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # The precompiled headers of the test programs are cacheable only when
  # ccache may ignore their time stamps and sees the header's name in the
  # preprocessed text.
  set(qel_ccache env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      "${CCACHE_PROGRAM}")
  set(CMAKE_C_COMPILER_LAUNCHER ${qel_ccache})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${qel_ccache})
  add_compile_options(-fpch-preprocess)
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

# Test and benchmark programs spend most of their compile time parsing the
# same headers (GoogleTest and gmock alone are 100,000 lines of a test file)
# and most of their link steps on one file each. Each program is therefore a
# unity build of batches of its files, and takes the headers from one
# precompiled header made once per build (qel-pch-tests, qel-pch-bench)
# whenever its flags agree with that header's: a program compiled against Qt
# (which asks for -fPIC, not -fPIE) makes its own. A file that cannot share a
# batch sets SKIP_UNITY_BUILD_INCLUSION and says why beside it.
set(QEL_UNITY_BATCH 8 CACHE STRING "Files per unity batch of test and benchmark programs (0 turns unity builds off)")
option(QEL_PCH "Precompiled headers for test and benchmark programs" ON)
# C++ headers only: a C file of the same program gets none.
function(qel_cxx_headers out)
  set(list "")
  foreach(h IN LISTS ARGN)
    string(REPLACE ">" "$<ANGLE-R>" h "${h}")
    list(APPEND list "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
  endforeach()
  set(${out} "${list}" PARENT_SCOPE)
endfunction()
qel_cxx_headers(QEL_PCH_STD_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque>
  <filesystem> <fstream> <functional> <future> <map> <memory> <mutex> <optional>
  <set> <sstream> <string> <thread> <unordered_map> <vector>)
qel_cxx_headers(QEL_PCH_TESTS_HEADERS <gtest/gtest.h> <gmock/gmock.h>)
list(APPEND QEL_PCH_TESTS_HEADERS ${QEL_PCH_STD_HEADERS})
qel_cxx_headers(QEL_PCH_BENCH_HEADERS <benchmark/benchmark.h>)
list(APPEND QEL_PCH_BENCH_HEADERS ${QEL_PCH_STD_HEADERS})
set(QEL_PCH_DIR "${CMAKE_BINARY_DIR}/pch")
file(WRITE "${QEL_PCH_DIR}/pch_main.cpp" "int main() { return 0; }\n")
if(QEL_PCH)
  add_executable(qel-pch-tests "${QEL_PCH_DIR}/pch_main.cpp")
  target_link_libraries(qel-pch-tests PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  target_precompile_headers(qel-pch-tests PRIVATE ${QEL_PCH_TESTS_HEADERS})
  if(QEL_BUILD_BENCHMARKS)
    add_executable(qel-pch-bench "${QEL_PCH_DIR}/pch_main.cpp")
    target_link_libraries(qel-pch-bench PRIVATE benchmark::benchmark Threads::Threads)
    target_precompile_headers(qel-pch-bench PRIVATE ${QEL_PCH_BENCH_HEADERS})
  endif()
endif()

# Static libraries parse the same standard headers in every file; they share
# one precompiled header of them (made with a static library's flags, -fPIC).
# Called once the whole tree is known; a library whose flags differ (Qt
# widgets, its own -f options) gets the header text instead, which is only
# slower.
function(qel_precompile_static_libraries)
  if(NOT QEL_PCH)
    return()
  endif()
  # A library with C files (the LZMA coder) reuses a C header as well.
  file(WRITE "${QEL_PCH_DIR}/pch_lib.cpp" "")
  file(WRITE "${QEL_PCH_DIR}/pch_lib.c" "")
  add_library(qel-pch-lib STATIC "${QEL_PCH_DIR}/pch_lib.cpp" "${QEL_PCH_DIR}/pch_lib.c")
  target_precompile_headers(qel-pch-lib PRIVATE ${QEL_PCH_STD_HEADERS} "$<$<COMPILE_LANGUAGE:C>:<stddef.h$<ANGLE-R>>")
  set(dirs "${PROJECT_SOURCE_DIR}")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      get_target_property(own ${t} PRECOMPILE_HEADERS)
      get_target_property(reused ${t} PRECOMPILE_HEADERS_REUSE_FROM)
      if(NOT type STREQUAL "STATIC_LIBRARY" OR t STREQUAL "qel-pch-lib" OR own OR reused)
        continue()
      endif()
      get_target_property(sources ${t} SOURCES)
      if(NOT sources MATCHES "\\.cpp(;|$)")
        continue()
      endif()
      target_precompile_headers(${t} REUSE_FROM qel-pch-lib)
    endforeach()
  endwhile()
endfunction()

function(qel_fast_compile target pch_target libs)
  if(QEL_UNITY_BATCH GREATER 0)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QEL_UNITY_BATCH})
  endif()
  if(NOT QEL_PCH)
    return()
  endif()
  set(own FALSE)
  foreach(lib IN LISTS libs)
    if(lib MATCHES "^Qt[0-9]*::")
      set(own TRUE)
    endif()
  endforeach()
  if(own)
    if(pch_target STREQUAL "qel-pch-tests")
      target_precompile_headers(${target} PRIVATE ${QEL_PCH_TESTS_HEADERS})
    else()
      target_precompile_headers(${target} PRIVATE ${QEL_PCH_BENCH_HEADERS})
    endif()
  else()
    target_precompile_headers(${target} REUSE_FROM ${pch_target})
  endif()
endfunction()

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
  qel_fast_compile(${target} qel-pch-tests "${T_LIBS}")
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
  qel_fast_compile(${target} qel-pch-bench "${B_LIBS}")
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
