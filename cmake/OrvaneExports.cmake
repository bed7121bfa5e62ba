# orvane_add_exports_test(<test> LIBRARY <library> LABEL <label> OWN <scope regex>... [REQUIRED <name>...])
# The test <test>: every symbol the shared library exports is its own API, the scopes OWN names
# (see ExportCheck.cmake), and each REQUIRED name is among them. A CUDA library
# is checked as built by nvcc, or as its fake-CUDA build where nvcc is missing: both come from
# the same sources with the same visibility.
function(orvane_add_exports_test test)
  cmake_parse_arguments(E "" "LIBRARY;LABEL" "OWN;REQUIRED" ${ARGN})
  # A sanitizer build's libraries also export the sanitizers' markers of their globals.
  if(NOT ORVANE_BUILD_TESTS OR ORVANE_FUZZ)
    return()
  endif()
  if(TARGET ${E_LIBRARY})
    set(checked ${E_LIBRARY})
  elseif(TARGET ${E_LIBRARY}_fake_cuda)
    set(checked ${E_LIBRARY}_fake_cuda)
  else()
    return()
  endif()
  add_test(NAME ${test}
    COMMAND ${CMAKE_COMMAND} "-DLIBRARY=$<TARGET_FILE:${checked}>" "-DOWN=${E_OWN}" "-DREQUIRED=${E_REQUIRED}"
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckExports.cmake)
  set_tests_properties(${test} PROPERTIES LABELS "${E_LABEL}" TIMEOUT 60)
endfunction()
