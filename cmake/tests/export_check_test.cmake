# Run as a test: cmake -DFIXTURE=<export_check_fixture library> -DCHECK=<CheckExports.cmake> -P export_check_test.cmake
# The export check run on a fixture library whose foreign exports are known, one case per way
# the check can decide: each case gives the own scopes and required names, whether the check
# passes, and texts its report must hold.
cmake_minimum_required(VERSION 3.25)

set(failures)
# run_case(<name> <own> <required> <expect pass: TRUE|FALSE> <expected text>...)
function(run_case name own required pass)
  execute_process(COMMAND ${CMAKE_COMMAND} -DLIBRARY=${FIXTURE} "-DOWN=${own}" "-DREQUIRED=${required}" -P ${CHECK}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(APPEND out "${err}")
  # CMake wraps long report lines; the texts are compared with the report's spaces joined.
  string(REGEX REPLACE "[ \n]+" " " flat "${out}")
  set(problems)
  if(pass AND NOT rc EQUAL 0)
    list(APPEND problems "failed")
  elseif(NOT pass AND rc EQUAL 0)
    list(APPEND problems "passed")
  endif()
  foreach(text IN LISTS ARGN)
    string(FIND "${flat}" "${text}" at)
    if(at EQUAL -1)
      list(APPEND problems "no \"${text}\"")
    endif()
  endforeach()
  if(problems)
    list(JOIN problems "; " problems)
    set(failures "${failures}\n${name}: ${problems}\n${out}" PARENT_SCOPE)
  endif()
endfunction()

run_case(every_kind_of_foreign_export_is_named "fixture::own" "" FALSE
  "libexport_check_fixture.so exports symbols outside its own API (fixture::own):"
  "other::strong_function() (T, scope other::strong_function)"
  "other::data (D, scope other::data)"
  "other::weak_function(int) (W, scope other::weak_function)"
  "int other::weak_template<int>(int) (W, scope other::weak_template)"
  "vtable for other::Polymorphic (V, scope other::Polymorphic)"
  "typeinfo for other::Polymorphic (V, scope other::Polymorphic)"
  "other::Polymorphic::~Polymorphic() (T, scope other::Polymorphic)"
  "other::unique_counter()::counter (u, scope other::unique_counter)"
  "leaked_c_symbol (T, scope leaked_c_symbol)")
run_case(a_scope_matches_whole_names_only "fixture::ow;other;leaked_c_symbol" "" FALSE
  "fixture::own::answer() (T, scope fixture::own::answer)")
run_case(own_scopes_are_expressions "fixture::(own|spare);(other|none);leaked_c_[a-z]+" "fixture::own::answer()" TRUE
  "libexport_check_fixture.so: 13 exports of its own API")
run_case(a_required_name_must_be_exported "fixture::own;other;leaked_c_symbol" "fixture::own::answer(;fixture::own::gone(" FALSE
  "libexport_check_fixture.so does not export fixture::own::gone(")

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
message(STATUS "every case holds")
