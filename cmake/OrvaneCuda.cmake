# CUDA set-up. Every CUDA library is built twice from the same sources:
#  - the deliverable: .cu files compiled by nvcc for ORVANE_CUDA_ARCHITECTURES (device code,
#    flush-to-zero arithmetic), linked against the real CUDA runtime; built when nvcc exists;
#  - <name>_fake_cuda, for tests: .cu files compiled by the host compiler against the test-only
#    runtime of testing/fake_cuda, which runs each kernel's host twin over its launch grid.
# The kernel-authoring headers (launch path, block programs, OpenCV GPU matrix access) are the
# interface library orvane_cuda_support.
# ORVANE_SANITIZE: a build of the CUDA libraries for their fake-CUDA tests only, every object
# under the address and undefined-behaviour sanitizers (see the end of this file).
option(ORVANE_SANITIZE "Build the fake-CUDA tests under AddressSanitizer and UBSan (target orvane_sanitize)" OFF)
if(ORVANE_SANITIZE)
  if(ORVANE_FUZZ)
    message(FATAL_ERROR "ORVANE_SANITIZE and ORVANE_FUZZ are builds of their own")
  endif()
  set(ORVANE_CUDA OFF CACHE BOOL "Build the CUDA deliverables with nvcc when it is installed" FORCE)
  set(ORVANE_BUILD_BENCHMARKS OFF CACHE BOOL "Build the benchmarks" FORCE)
  # -O1 keeps the reports readable and the tests fast enough; asserts stay on; line tables name
  # the faulting line even where ORVANE_DEBUG_INFO is off.
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1")
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-g1> -fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

option(ORVANE_CUDA "Build the CUDA deliverables with nvcc when it is installed" ON)

add_library(orvane_cuda_support INTERFACE)
target_include_directories(orvane_cuda_support INTERFACE ${PROJECT_SOURCE_DIR}/cuda/include)

set(ORVANE_CUDA_ENABLED OFF)
if(ORVANE_CUDA)
  if(NOT DEFINED CMAKE_CUDA_COMPILER AND NOT DEFINED ENV{CUDACXX} AND EXISTS /usr/local/cuda/bin/nvcc)
    set(CMAKE_CUDA_COMPILER /usr/local/cuda/bin/nvcc)
  endif()
  if(NOT DEFINED CMAKE_CUDA_HOST_COMPILER)
    set(CMAKE_CUDA_HOST_COMPILER ${CMAKE_CXX_COMPILER})
  endif()
  include(CheckLanguage)
  check_language(CUDA)
  if(CMAKE_CUDA_COMPILER)
    # CUDA 13 emits no code below compute capability 7.5.
    set(CMAKE_CUDA_ARCHITECTURES ${ORVANE_CUDA_ARCHITECTURES})
    enable_language(CUDA)
    find_package(CUDAToolkit REQUIRED)
    set(CMAKE_CUDA_STANDARD 17)  # the newest dialect this CMake knows nvcc flags for
    set(CMAKE_CUDA_STANDARD_REQUIRED ON)
    set(CMAKE_CUDA_EXTENSIONS OFF)
    set(ORVANE_CUDA_ENABLED ON)
    message(STATUS "CUDA deliverables: nvcc ${CMAKE_CUDA_COMPILER_VERSION}, architectures ${ORVANE_CUDA_ARCHITECTURES}")
  endif()
endif()
if(NOT ORVANE_CUDA_ENABLED)
  message(STATUS "CUDA deliverables are not built (no nvcc); their tests still run on the fake CUDA runtime")
endif()

# orvane_add_cuda_library(<name> SHARED|STATIC
#   SOURCES <.cpp and .cu files>
#   [BUILDING_DEFINE <macro set while the library itself is compiled (its export macro)>]
#   [PUBLIC_INCLUDE_DIRS ...] [PRIVATE_INCLUDE_DIRS ...]
#   [PUBLIC_LIBS ...] [PRIVATE_LIBS ...]   ordinary libraries, linked by both builds
#   [CUDA_LIBS ...]                        CUDA libraries made by this function (each build
#                                          links the matching build of them)
#   [CHECK_LABEL <label> EXPORT_PREFIX <text> [REQUIRED_EXPORTS ...]])
# With CHECK_LABEL, a shared deliverable gets the test <name>_build_check: device code for every
# architecture, and only exports whose names contain EXPORT_PREFIX (REQUIRED_EXPORTS among them).
function(orvane_add_cuda_library name type)
  cmake_parse_arguments(L "" "BUILDING_DEFINE;CHECK_LABEL;EXPORT_PREFIX"
    "SOURCES;PUBLIC_INCLUDE_DIRS;PRIVATE_INCLUDE_DIRS;PUBLIC_LIBS;PRIVATE_LIBS;CUDA_LIBS;REQUIRED_EXPORTS" ${ARGN})

  if(ORVANE_CUDA_ENABLED)
    add_library(${name} ${type} ${L_SOURCES})
    _orvane_cuda_common(${name})
    set_target_properties(${name} PROPERTIES
      CUDA_ARCHITECTURES "${ORVANE_CUDA_ARCHITECTURES}"
      CUDA_RUNTIME_LIBRARY Shared
      CUDA_VISIBILITY_PRESET hidden)
    # Device arithmetic flushes denormals to zero; the kernels' results are defined that way.
    target_compile_options(${name} PRIVATE
      $<$<COMPILE_LANGUAGE:CUDA>:-ftz=true -Xcompiler=-Wall,-Wextra>)
    target_link_libraries(${name} PUBLIC CUDA::cudart ${L_CUDA_LIBS})
    if(ORVANE_BUILD_TESTS AND L_CHECK_LABEL AND type STREQUAL "SHARED")
      add_test(NAME ${name}_build_check
        COMMAND ${CMAKE_COMMAND} "-DLIBRARY=$<TARGET_FILE:${name}>" "-DARCHITECTURES=${ORVANE_CUDA_ARCHITECTURES}"
                "-DEXPORT_PREFIX=${L_EXPORT_PREFIX}" "-DREQUIRED=${L_REQUIRED_EXPORTS}"
                -P ${PROJECT_SOURCE_DIR}/cmake/CheckCudaLibrary.cmake)
      set_tests_properties(${name}_build_check PROPERTIES LABELS "${L_CHECK_LABEL}" TIMEOUT 60)
    endif()
  endif()

  if(ORVANE_BUILD_TESTS)
    set(fake ${name}_fake_cuda)
    set(fake_sources)
    foreach(source IN LISTS L_SOURCES)
      get_filename_component(absolute ${source} ABSOLUTE)
      if(source MATCHES "\\.cu$")
        file(RELATIVE_PATH relative ${CMAKE_CURRENT_SOURCE_DIR} ${absolute})
        set(wrapper ${CMAKE_CURRENT_BINARY_DIR}/fake_cuda_sources/${fake}/${relative}.cpp)
        file(CONFIGURE OUTPUT ${wrapper} CONTENT "#include \"${absolute}\"\n" @ONLY)
        list(APPEND fake_sources ${wrapper})
      else()
        list(APPEND fake_sources ${absolute})
      endif()
    endforeach()
    add_library(${fake} ${type} ${fake_sources})
    _orvane_cuda_common(${fake})
    set(fake_cuda_libs)
    foreach(lib IN LISTS L_CUDA_LIBS)
      list(APPEND fake_cuda_libs ${lib}_fake_cuda)
    endforeach()
    target_link_libraries(${fake} PUBLIC orvane_fake_cuda ${fake_cuda_libs})
  endif()
endfunction()

# What both builds of a CUDA library share.
macro(_orvane_cuda_common target)
  target_include_directories(${target} PUBLIC ${L_PUBLIC_INCLUDE_DIRS} PRIVATE ${L_PRIVATE_INCLUDE_DIRS})
  if(L_BUILDING_DEFINE)
    target_compile_definitions(${target} PRIVATE ${L_BUILDING_DEFINE})
  endif()
  target_link_libraries(${target}
    PUBLIC orvane_cuda_support ${L_PUBLIC_LIBS}
    PRIVATE ${L_PRIVATE_LIBS} orvane_warnings)
  orvane_hidden_visibility(${target})
endmacro()

# The sanitizer run of the fake-CUDA tests (ORVANE_SANITIZE). The tests named here are built by
# `orvane_sanitize` and labelled `sanitize`. Device memory of the fake runtime is an exactly
# sized host allocation, so a kernel that reads or writes past its buffer is a heap overflow
# there, which plain test runs do not see.
# orvane_add_sanitized_tests(<test>...), in the folder that adds the tests.
if(ORVANE_SANITIZE AND ORVANE_BUILD_TESTS)
  add_custom_target(orvane_sanitize)
endif()

function(orvane_add_sanitized_tests)
  if(NOT ORVANE_SANITIZE OR NOT ORVANE_BUILD_TESTS)
    return()
  endif()
  foreach(test IN LISTS ARGN)
    if(NOT TARGET ${test})
      message(FATAL_ERROR "orvane_add_sanitized_tests: no test executable ${test}")
    endif()
    add_dependencies(orvane_sanitize ${test})
    # The test's own sources unoptimised: they hold assertions, not the code under test, and
    # compile in about half the time; the libraries and references they link stay at -O1.
    target_compile_options(${test} PRIVATE -O0)
    set_property(TEST ${test} APPEND PROPERTY LABELS sanitize)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT UBSAN_OPTIONS=print_stacktrace=1)
  endforeach()
endfunction()
