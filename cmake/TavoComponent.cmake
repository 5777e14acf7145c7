# tavo_component(<name> SOURCES ... [DEPS ...] [PCH ...])
#   One static library per component folder: target tavo_<name>, alias tavo::<name>.
#   Headers are included from the repository root: #include "base/error.hpp".
function(tavo_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PCH" ${ARGN})
  add_library(tavo_${name} STATIC ${ARG_SOURCES})
  add_library(tavo::${name} ALIAS tavo_${name})
  target_include_directories(tavo_${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(tavo_${name} PUBLIC ${ARG_DEPS})
  if(ARG_PCH)
    target_precompile_headers(tavo_${name} PRIVATE ${ARG_PCH})
  endif()
endfunction()

# tavo_test_code(<target>): the sanitizer build compiles the tests' own code (test
#   bodies, fixtures, benchmarks that build but never run there) without optimisation. The
#   optimiser and the sanitizers' instrumentation of gtest's macros and coroutine frames
#   took more than half of such a unit's time, while the code under test, in the component
#   libraries, stays at -O1 and does the tests' work at nearly full speed.
function(tavo_test_code target)
  if(TAVO_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# tavo_optimised_sources(<file>...): in a component that the sanitizer build compiles
#   without optimisation (TAVO_SANITIZE_UNOPTIMISED), these files keep -O1: their loops do
#   the pixel and numeric work that the component's tests wait for.
function(tavo_optimised_sources)
  if(TAVO_SANITIZE)
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -O1)
  endif()
endfunction()

# tavo_component_tests(<name> SOURCES ... [DEPS ...] [ENV ...] [PCH ...])
#   One GoogleTest binary per component, its cases registered with ctest under the
#   component's label, so `ctest -L <name>` runs one component's tests.
function(tavo_component_tests name)
  if(NOT TAVO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;ENV;PCH" ${ARGN})
  set(bin ${name}_tests)
  add_executable(${bin} ${ARG_SOURCES})
  target_link_libraries(${bin} PRIVATE tavo::${name} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${bin} PRIVATE
    TAVO_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/testdata"
    TAVO_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  tavo_test_code(${bin})
  # GoogleTest and GoogleMock take about 2 s of every test unit to parse; precompiled once
  # per binary they pay off from three units on.
  list(LENGTH ARG_SOURCES count)
  if(ARG_PCH)
    target_precompile_headers(${bin} PRIVATE ${ARG_PCH})
  elseif(count GREATER_EQUAL 3)
    target_precompile_headers(${bin} PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
  endif()
  # The environment reaches both the test discovery and every test through env(1);
  # gtest_discover_tests would keep only the first entry of a list-valued ENVIRONMENT.
  if(ARG_ENV)
    set_target_properties(${bin} PROPERTIES CROSSCOMPILING_EMULATOR "/usr/bin/env;${ARG_ENV}")
  endif()
  # A test that hangs fails after ten minutes with ctest's time-out message instead of
  # holding CI until it is killed; the slowest test takes about 90 s on a busy machine.
  gtest_discover_tests(${bin}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${name} TIMEOUT 600
    TEST_PREFIX "${name}.")
  # A component's own cases start no engine program and no window: they are the fast tier,
  # `ctest -L fast`. The discovered cases exist only when ctest runs, so the label is added
  # by a script ctest reads after the discovery's (gtest_discover_tests would split a list
  # of labels into stray property names).
  set(fast_labels "${CMAKE_CURRENT_BINARY_DIR}/${bin}_fast_labels.cmake")
  file(WRITE "${fast_labels}"
    "foreach(test IN LISTS ${bin}_TESTS)\n"
    "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${name};fast\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${fast_labels}")
endfunction()

# tavo_test_support(<name> SOURCES ... [DEPS ...] [OBJECT])
#   Fixture code that several components' tests or benchmarks share (a test database, a
#   generated EXIF block or DNG file...), compiled once into target tavo_test_<name> instead
#   of once per test binary. OBJECT puts every object file into each binary that links it:
#   for definitions that nothing references but the runtime looks up by name.
function(tavo_test_support name)
  if(NOT TAVO_BUILD_TESTS AND NOT TAVO_BUILD_BENCHES)
    return()
  endif()
  cmake_parse_arguments(ARG "OBJECT" "" "SOURCES;DEPS" ${ARGN})
  set(kind STATIC)
  if(ARG_OBJECT)
    set(kind OBJECT)
  endif()
  add_library(tavo_test_${name} ${kind} ${ARG_SOURCES})
  tavo_test_code(tavo_test_${name})
  target_include_directories(tavo_test_${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(tavo_test_${name} PUBLIC ${ARG_DEPS})
  # Files the fixtures keep between runs (a migrated template database) live beside them.
  target_compile_definitions(tavo_test_${name} PRIVATE
    TAVO_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/testdata"
    TAVO_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
endfunction()

# tavo_component_bench(<name> SOURCES ... [DEPS ...]): built, never run by CI.
function(tavo_component_bench name)
  if(NOT TAVO_BUILD_BENCHES)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_bench ${ARG_SOURCES})
  tavo_test_code(${name}_bench)
  target_link_libraries(${name}_bench PRIVATE tavo::${name} ${ARG_DEPS} benchmark::benchmark_main)
endfunction()

# tavo_fuzz_target(<component> <name> SOURCES ... CORPUS <folder> [DEPS ...])
#   A fuzz target <component>_<name>_fuzz over the component's own entry point. Built with
#   clang it is a libFuzzer program; otherwise a replay driver links in its place. Either
#   way ctest replays the committed corpus through it under the component's label, so
#   every input a fuzzing run once found stays a regression test. The sanitizer build with
#   clang (scripts/configure-test.sh) gives every library libFuzzer's coverage hooks, so
#   its fuzz targets are the ones scripts/fuzz.sh runs. TAVO_BUILD_FUZZERS builds the
#   targets without the tests; the target's name, program and corpus are listed in
#   <build>/fuzz_targets.tsv for scripts/fuzz.sh.
function(tavo_fuzz_target component name)
  if(NOT TAVO_BUILD_TESTS AND NOT TAVO_BUILD_FUZZERS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  set(bin ${component}_${name}_fuzz)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(${bin} ${ARG_SOURCES})
    # The harness only hands bytes to the library, which keeps its -O1.
    tavo_test_code(${bin})
    target_compile_options(${bin} PRIVATE -fsanitize=fuzzer)
    target_link_options(${bin} PRIVATE -fsanitize=fuzzer)
    set(replay_args -runs=0)
  else()
    # One replay driver, compiled once, serves every target.
    if(NOT TARGET tavo_fuzz_replay)
      add_library(tavo_fuzz_replay OBJECT "${PROJECT_SOURCE_DIR}/base/fuzz/replay_main.cpp")
    endif()
    add_executable(${bin} ${ARG_SOURCES})
    target_link_libraries(${bin} PRIVATE tavo_fuzz_replay)
    set(replay_args)
  endif()
  target_link_libraries(${bin} PRIVATE tavo::${component} ${ARG_DEPS})
  set_property(GLOBAL APPEND PROPERTY TAVO_FUZZ_TARGETS
    "${bin}\t$<TARGET_FILE:${bin}>\t${ARG_CORPUS}")
  if(TAVO_BUILD_TESTS)
    add_test(NAME ${component}.${name}_fuzz_corpus COMMAND ${bin} ${replay_args} "${ARG_CORPUS}")
    # The replay driver reports an input that hangs after two minutes; the time-out
    # bounds the whole replay, and a libFuzzer build's own -timeout stops a hang there.
    set_tests_properties(${component}.${name}_fuzz_corpus PROPERTIES LABELS "${component};fast"
      TIMEOUT 600)
  endif()
endfunction()

# tavo_write_fuzz_targets(): writes <build>/fuzz_targets.tsv, one
# "<target>\t<program>\t<corpus folder>" a line, once every component has declared its fuzz
# targets. The program's path saves scripts/fuzz.sh a search of the build tree per target.
function(tavo_write_fuzz_targets)
  get_property(lines GLOBAL PROPERTY TAVO_FUZZ_TARGETS)
  list(JOIN lines "\n" text)
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/fuzz_targets.tsv" CONTENT "${text}\n")
endfunction()

# Programs of the tests and benches whose catalog jobs run in the catalog reader this build
# makes: each gets the reader's path and waits for it to be built. A program not built in
# this configuration is passed over.
function(tavo_use_catalog_reader)
  foreach(program IN LISTS ARGN)
    if(TARGET ${program})
      target_sources(${program} PRIVATE
        "${PROJECT_SOURCE_DIR}/engine/tests/catalog_reader_for_tests.cpp")
      target_compile_definitions(${program} PRIVATE
        TAVO_CATALOG_READER_BINARY="$<TARGET_FILE:tavo-catalog-reader>")
      add_dependencies(${program} tavo-catalog-reader)
    endif()
  endforeach()
endfunction()
