# Run as a test: cmake -DLIBRARY=... -DARCHITECTURES=75;80 -DEXPORT_PREFIX=orvane:: [-DREQUIRED=a;b]
#   -P CheckCudaLibrary.cmake
# Checks a CUDA shared library as built by nvcc:
#  - its fat binary holds device code for every architecture, as often for each (one per .cu);
#  - every symbol it exports, of whatever kind, lies in the scope EXPORT_PREFIX names or is one
#    the toolchain exports (ExportCheck.cmake), and each name in REQUIRED is exported.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/ExportCheck.cmake)
find_program(OBJCOPY objcopy REQUIRED)

get_filename_component(name ${LIBRARY} NAME)
set(fatbin ${CMAKE_CURRENT_BINARY_DIR}/${name}.nv_fatbin)
execute_process(COMMAND ${OBJCOPY} -O binary --only-section=.nv_fatbin ${LIBRARY} ${fatbin} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${name}: cannot read its .nv_fatbin section")
endif()
set(first_count "")
foreach(arch IN LISTS ARCHITECTURES)
  string(REGEX REPLACE "-(real|virtual)$" "" arch ${arch})
  file(STRINGS ${fatbin} hits REGEX "sm_${arch}")
  list(LENGTH hits count)
  if(count EQUAL 0)
    message(FATAL_ERROR "${name}: no device code for sm_${arch}")
  endif()
  if(first_count STREQUAL "")
    set(first_count ${count})
  elseif(NOT count EQUAL first_count)
    message(FATAL_ERROR "${name}: sm_${arch} device code in ${count} places, ${first_count} for the first architecture")
  endif()
  message(STATUS "${name}: sm_${arch} device code in ${count} places")
endforeach()

# The prefix names the library's scope: "orvane::cuda::" covers orvane::cuda and all within it.
string(REGEX REPLACE "::$" "" own_scope "${EXPORT_PREFIX}")
orvane_check_exports("${LIBRARY}" "${own_scope}" "${REQUIRED}")
