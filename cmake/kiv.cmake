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

# TIMEOUT in seconds (default 300). Tests see KIV_BIN_DIR (where the
# programs are) and KIV_SOURCE_DIR in their environment.
function(kiv_test name)
  if(NOT KIV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  add_test(NAME ${name} COMMAND ${KIV_NETNS_EXEC} $<TARGET_FILE:${name}>)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "KIV_BIN_DIR=${CMAKE_BINARY_DIR}/bin;KIV_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    LABELS "${ARG_LABELS}")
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
