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
  target_link_libraries(${target}_replay PRIVATE ${ARGN})
  add_test(NAME ${target}_replay COMMAND ${KIV_NETNS_EXEC} $<TARGET_FILE:${target}_replay>
           ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_corpus/${target})
  set_tests_properties(${target}_replay PROPERTIES TIMEOUT 120 LABELS fuzz)
endfunction()

# One folder, one library: every *.cpp of the folder but tests, benchmarks,
# fuzzers and main.cpp is the library; *_test.cpp make its test executable,
# *_benchmark.cpp its benchmark and each *_fuzz.cpp a fuzz target.
#   kiv_folder(node_core DEPS base platform_net PRIVATE_DEPS SQLite::SQLite3
#              TEST_DEPS ... TIMEOUT 300)
function(kiv_folder name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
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
             TIMEOUT ${ARG_TIMEOUT})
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
