# orvane_add_gtest(<name> LABEL <deliverable> SOURCES ... [LIBS ...] [TIMEOUT s]
#                  [ENVIRONMENT k=v ...] [FIXTURES_REQUIRED ...] [RUN_SERIAL])
# One GoogleTest executable registered as one CTest test. Every test gets a TIMEOUT so a
# hung test cannot eat the whole CI budget; CTest kills the process tree when it fires.
if(ORVANE_BUILD_TESTS)
  enable_testing()
endif()

function(orvane_add_gtest name)
  cmake_parse_arguments(T "RUN_SERIAL" "LABEL;TIMEOUT" "SOURCES;LIBS;ENVIRONMENT;FIXTURES_REQUIRED" ${ARGN})
  if(NOT ORVANE_BUILD_TESTS)
    return()
  endif()
  if(NOT T_LABEL)
    message(FATAL_ERROR "orvane_add_gtest(${name}): LABEL is required")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main orvane_warnings)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT})
  if(T_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  if(T_FIXTURES_REQUIRED)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${T_FIXTURES_REQUIRED}")
  endif()
  if(T_RUN_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()

# orvane_add_benchmark(<name> SOURCES ... [LIBS ...] [SMOKE_ARGS ...] [LABEL l])
# A Google Benchmark executable; CI runs it briefly as a smoke test.
function(orvane_add_benchmark name)
  cmake_parse_arguments(B "" "LABEL" "SOURCES;LIBS;SMOKE_ARGS" ${ARGN})
  if(NOT ORVANE_BUILD_BENCHMARKS)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark orvane_warnings)
  if(ORVANE_BUILD_TESTS)
    if(NOT B_SMOKE_ARGS)
      set(B_SMOKE_ARGS --benchmark_min_time=0.01)
    endif()
    add_test(NAME ${name}_smoke COMMAND ${name} ${B_SMOKE_ARGS})
    set_tests_properties(${name}_smoke PROPERTIES LABELS "bench;${B_LABEL}" TIMEOUT 300)
  endif()
endfunction()

# Fuzz builds (ORVANE_FUZZ) are clang builds of the fuzz targets and what they link, nothing
# else. All code of such a build runs under the address and undefined-behaviour sanitizers, so
# a fault anywhere below a parser is caught where it happens; coverage guidance is limited to
# the parsers (orvane_fuzz_instrument) and the fuzz entries, so the fuzzers explore the input
# rules rather than the plumbing around them. `orvane_fuzz` builds every fuzz target.
if(ORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORVANE_FUZZ needs clang with libFuzzer (CXX=clang++-14)")
  endif()
  # Clang 14 cannot emit the function-type check's prologue data for coroutine frames
  # ("Cannot represent a difference across sections"); every other check stays.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=function
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # Asio recognises C++20 coroutines under clang only with libc++; Debian's clang builds
  # against libstdc++, whose <coroutine> it supports as well.
  target_compile_definitions(orvane_asio INTERFACE ASIO_HAS_CO_AWAIT ASIO_HAS_STD_COROUTINE)
  add_custom_target(orvane_fuzz)
  set(ORVANE_FUZZ_SECONDS 15 CACHE STRING "How long the test runs each fuzz target")
  find_program(ORVANE_LLVM_SYMBOLIZER NAMES llvm-symbolizer-14 llvm-symbolizer)
endif()

# orvane_fuzz_instrument(<library>)
# In fuzz builds, a parser library is instrumented for coverage so its fuzzers are guided by
# its branches.
function(orvane_fuzz_instrument library)
  if(ORVANE_FUZZ)
    target_compile_options(${library} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# orvane_add_fuzz_target(<name> SOURCES ... LIBS ... LABEL <deliverable> CORPORA <dirs>...)
# A libFuzzer executable (ORVANE_FUZZ, clang) and its bounded CTest run over the committed
# corpora; new inputs go to a folder in the build tree, never to the corpora. A crash, a
# sanitizer report, a leak, an input slower than 10 s or a run above 2 GB fails the test, and
# the input that did it is left beside the folder as <name>-crash-*, -leak-*, -timeout-*.
function(orvane_add_fuzz_target name)
  cmake_parse_arguments(F "" "LABEL" "SOURCES;LIBS;CORPORA" ${ARGN})
  if(NOT ORVANE_FUZZ OR NOT ORVANE_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS} orvane_warnings)
  add_dependencies(orvane_fuzz ${name})
  set(work_corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${work_corpus})
  add_test(NAME ${name}
    COMMAND ${name} -max_total_time=${ORVANE_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
            -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${name}- ${work_corpus} ${F_CORPORA})
  set_tests_properties(${name} PROPERTIES LABELS "${F_LABEL};fuzz" TIMEOUT 180)
  if(ORVANE_LLVM_SYMBOLIZER)
    set_tests_properties(${name} PROPERTIES
      ENVIRONMENT "ASAN_SYMBOLIZER_PATH=${ORVANE_LLVM_SYMBOLIZER};UBSAN_OPTIONS=print_stacktrace=1")
  endif()
endfunction()
