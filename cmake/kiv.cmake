# Helpers that every folder's CMakeLists.txt uses.
#
#   kiv_library(node_core SOURCES a.cpp b.cpp DEPS base PRIVATE_DEPS SQLite::SQLite3)
#   kiv_test(node_core_test SOURCES a_test.cpp DEPS node_core)
#   kiv_benchmark(node_core_benchmark SOURCES packet_benchmark.cpp DEPS node_core)
#   kiv_executable(rerur SOURCES main.cpp DEPS node_console)
#
# Every test runs in a network namespace of its own with only loopback up
# (tests/netns_exec), so nodes in parallel tests never share ports and no
# packet can leave the machine.

set(KIV_NETNS_EXEC ${CMAKE_SOURCE_DIR}/tests/netns_exec)
# Sanitizer builds run each test through tests/sanitizer_retry, which runs it
# once more when LeakSanitizer's tracer itself crashed at exit.
if(KIV_SANITIZE)
  list(APPEND KIV_NETNS_EXEC ${CMAKE_SOURCE_DIR}/tests/sanitizer_retry)
endif()

# Extra compile options of test code only (test executables, fuzz replays):
# the sanitizer build compiles them without optimisation, since their
# GoogleTest expansions cost most of the build and little of the run.
set(KIV_TEST_CODE_OPTIONS "" CACHE STRING "Compile options added to test code only")

function(kiv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

function(kiv_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# Time-outs and waits of the tests stretch by one whole factor,
# KIV_TEST_TIME_SCALE: scripts/test.sh sets it from the machine (cores, load
# and sanitizers). Each CTest time-out is its base figure times the factor,
# and the tests read the same factor from their environment for every wait
# on another process (tests/support/time_scale.h).
set(KIV_TEST_TIME_SCALE 1 CACHE STRING "Factor of the test time-outs and waits (1 to 100)")
if(NOT KIV_TEST_TIME_SCALE MATCHES "^[1-9][0-9]*$" OR KIV_TEST_TIME_SCALE GREATER 100)
  message(FATAL_ERROR "KIV_TEST_TIME_SCALE must be a whole number from 1 to 100")
endif()
# Tests see KIV_BIN_DIR (where the programs are), KIV_SOURCE_DIR and the
# factor in their environment.
set(KIV_TEST_ENVIRONMENT
    "KIV_BIN_DIR=${CMAKE_BINARY_DIR}/bin" "KIV_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    "KIV_TEST_TIME_SCALE=${KIV_TEST_TIME_SCALE}")

# The time-out of `test`: `seconds` times the factor. For CTest entries that
# kiv_add_test does not make.
function(kiv_test_timeout test seconds)
  math(EXPR scaled "${seconds} * ${KIV_TEST_TIME_SCALE}")
  set_tests_properties(${test} PROPERTIES TIMEOUT ${scaled})
endfunction()

# CTest entries that run the test executable `target` (made before) in a
# network namespace of their own:
#   kiv_add_test(NAME name TARGET target [TIMEOUT 300] [FILTER gtest-filter]
#                [SHARDS n] [LABELS ...] [ENVIRONMENT ...] [ARGS ...])
# TIMEOUT is the base time-out in seconds (default 300). SHARDS n > 1 makes
# n entries name_shard1 .. name_shardn that CTest runs side by side; each
# runs its share of the (filtered) cases through GoogleTest's sharding.
function(kiv_add_test)
  cmake_parse_arguments(ARG "" "NAME;TARGET;TIMEOUT;FILTER;SHARDS" "LABELS;ENVIRONMENT;ARGS"
                        ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 1)
  endif()
  set(env ${KIV_TEST_ENVIRONMENT} ${ARG_ENVIRONMENT})
  if(ARG_FILTER)
    list(APPEND env "GTEST_FILTER=${ARG_FILTER}")
  endif()
  set(entries ${ARG_NAME})
  if(ARG_SHARDS GREATER 1)
    set(entries)
    foreach(shard RANGE 1 ${ARG_SHARDS})
      list(APPEND entries ${ARG_NAME}_shard${shard})
    endforeach()
  endif()
  set(index 0)
  foreach(entry IN LISTS entries)
    add_test(NAME ${entry} COMMAND ${KIV_NETNS_EXEC} $<TARGET_FILE:${ARG_TARGET}> ${ARG_ARGS})
    set(entry_env ${env})
    if(ARG_SHARDS GREATER 1)
      list(APPEND entry_env "GTEST_TOTAL_SHARDS=${ARG_SHARDS}" "GTEST_SHARD_INDEX=${index}")
    endif()
    set_tests_properties(${entry} PROPERTIES ENVIRONMENT "${entry_env}" LABELS "${ARG_LABELS}")
    kiv_test_timeout(${entry} ${ARG_TIMEOUT})
    math(EXPR index "${index} + 1")
  endforeach()
endfunction()

# A test executable and its CTest entries; TIMEOUT, FILTER, SHARDS and
# LABELS as for kiv_add_test. With tests_support among its DEPS, its cases
# run only inside a private network namespace.
function(kiv_test name)
  if(NOT KIV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT;FILTER;SHARDS" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${KIV_TEST_CODE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Executables with the test support start programs: no case runs outside
  # a private network namespace (tests/support/private_network.h).
  if("tests_support" IN_LIST ARG_DEPS)
    target_link_libraries(${name} PRIVATE tests_network_gate)
  endif()
  kiv_add_test(NAME ${name} TARGET ${name} TIMEOUT "${ARG_TIMEOUT}" FILTER "${ARG_FILTER}"
               SHARDS "${ARG_SHARDS}" LABELS ${ARG_LABELS})
endfunction()

function(kiv_benchmark name)
  if(NOT KIV_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# A libFuzzer target from one *_fuzz.cpp, named after the file, in
# build/<tree>/fuzz; only with KIV_BUILD_FUZZERS (Clang).
function(kiv_fuzzer source)
  get_filename_component(target ${source} NAME_WE)
  add_executable(${target} ${source})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${ARGN})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY KIV_FUZZ_TARGETS ${target})
endfunction()

# In the test build each *_fuzz.cpp is also linked with a plain replay main
# (<target>_replay) and a test feeds it the folder's fuzz_corpus/<target>
# (seeds and kept crash inputs).
function(kiv_fuzz_replay source)
  if(NOT KIV_BUILD_TESTS OR KIV_BUILD_FUZZERS)
    return()
  endif()
  get_filename_component(target ${source} NAME_WE)
  add_executable(${target}_replay ${source} ${CMAKE_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp)
  target_include_directories(${target}_replay PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${target}_replay PRIVATE ${KIV_TEST_CODE_OPTIONS})
  target_link_libraries(${target}_replay PRIVATE ${ARGN})
  add_test(NAME ${target}_replay COMMAND ${KIV_NETNS_EXEC} $<TARGET_FILE:${target}_replay>
           ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corpus/${target})
  set_tests_properties(${target}_replay PROPERTIES LABELS fuzz)
  kiv_test_timeout(${target}_replay 120)
endfunction()

# One folder, one library: every *.cpp of the folder but tests, benchmarks,
# fuzzers and main.cpp is the library; *_test.cpp make its test executable,
# *_benchmark.cpp its benchmark and each *_fuzz.cpp a fuzz target.
#   kiv_folder(node_core DEPS base platform_net PRIVATE_DEPS SQLite::SQLite3
#              TEST_DEPS ... TIMEOUT 300 FILTER ... SHARDS 2)
# TIMEOUT, FILTER and SHARDS go to the test executable's entries (kiv_test).
function(kiv_folder name)
  cmake_parse_arguments(ARG "" "TIMEOUT;FILTER;SHARDS" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources)
  set(test_sources)
  set(bench_sources)
  set(fuzz_sources)
  foreach(src IN LISTS all_sources)
    get_filename_component(base_name ${src} NAME)
    if(base_name MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(base_name MATCHES "_benchmark\\.cpp$")
      list(APPEND bench_sources ${src})
    elseif(base_name MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_sources ${src})
    elseif(base_name STREQUAL "main.cpp")
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  if(lib_sources)
    kiv_library(${name} SOURCES ${lib_sources} DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(test_sources)
    kiv_test(${name}_test SOURCES ${test_sources} DEPS ${name} ${ARG_PRIVATE_DEPS} ${ARG_TEST_DEPS}
             TIMEOUT "${ARG_TIMEOUT}" FILTER "${ARG_FILTER}" SHARDS "${ARG_SHARDS}")
  endif()
  if(bench_sources)
    kiv_benchmark(${name}_benchmark SOURCES ${bench_sources} DEPS ${name} ${ARG_TEST_DEPS})
  endif()
  foreach(src IN LISTS fuzz_sources)
    if(KIV_BUILD_FUZZERS)
      kiv_fuzzer(${src} ${name} ${ARG_PRIVATE_DEPS} ${ARG_TEST_DEPS})
    else()
      kiv_fuzz_replay(${src} ${name} ${ARG_PRIVATE_DEPS} ${ARG_TEST_DEPS})
    endif()
  endforeach()
endfunction()

# Turns one GCC warning off for the named sources of the calling folder;
# only for a false positive that GCC 12 raises inside its own headers after
# inlining, with the reason in a comment beside the call.
#   kiv_gcc_quiet(restrict net.cpp)
function(kiv_gcc_quiet warning)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -Wno-${warning})
  endif()
endfunction()
