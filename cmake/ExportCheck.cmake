# The export check of a shared library, shared by CheckExports.cmake and CheckCudaLibrary.cmake.
# A shared library exports only its own API. Every defined dynamic symbol counts, whatever its
# kind (functions, data, weak definitions, vtables and typeinfo, GNU unique objects): the scope
# it belongs to, read from its mangled name (`orvane::cuda::nn::Conv2d` for a function, the
# class of a member, the function that holds a local static), must match one of the library's
# own scopes or lie inside one, or be something the toolchain exports on its own account (listed
# below).
find_program(NM nm REQUIRED)
find_program(CXXFILT c++filt REQUIRED)

# What the toolchain exports from every shared library, not the library's API:
#  - the linker's markers of the data segment's ends;
#  - code and objects of the C++ standard library's templates and inline functions, which g++
#    always gives default visibility (libstdc++ declares its namespaces so): instantiations
#    over the library's types, their vtables and typeinfo, and the statics of inline functions
#    kept unique per process.
set(TOOLCHAIN_SYMBOLS __bss_start _edata _end _init _fini)
set(TOOLCHAIN_SCOPES std __gnu_cxx)

# The scope path of a mangled C++ name: the leading source names of the entity it names, or of
# the entity a vtable, typeinfo, guard variable, thunk or local static belongs to. A name that
# is not mangled is its own scope.
function(scope_of mangled out)
  set(rest "${mangled}")
  if(NOT rest MATCHES "^_Z")
    set(${out} "${rest}" PARENT_SCOPE)
    return()
  endif()
  string(SUBSTRING "${rest}" 2 -1 rest)
  # Special names: vtable, VTT, construction vtable, typeinfo and its name, guard variable, TLS
  # init and wrapper, and thunks with their offsets; then local entities (Z <function> E <name>).
  string(REGEX REPLACE "^(T[VTISC]|GV|T[HW])" "" rest "${rest}")
  string(REGEX REPLACE "^Th(n?[0-9]+)_" "" rest "${rest}")
  string(REGEX REPLACE "^Tv(n?[0-9]+)_(n?[0-9]+)_" "" rest "${rest}")
  string(REGEX REPLACE "^Z" "" rest "${rest}")
  set(parts)
  if(rest MATCHES "^N[rVK]*[RO]?(.*)$")
    set(rest "${CMAKE_MATCH_1}")
  endif()
  if(rest MATCHES "^St(.*)$")
    list(APPEND parts std)
    set(rest "${CMAKE_MATCH_1}")
  elseif(rest MATCHES "^S[absiod]")
    list(APPEND parts std)
    set(rest "")
  endif()
  while(rest MATCHES "^([0-9]+)(.*)$")
    set(length ${CMAKE_MATCH_1})
    set(tail "${CMAKE_MATCH_2}")
    string(SUBSTRING "${tail}" 0 ${length} part)
    string(SUBSTRING "${tail}" ${length} -1 rest)
    list(APPEND parts "${part}")
  endwhile()
  list(JOIN parts "::" scope)
  set(${out} "${scope}" PARENT_SCOPE)
endfunction()

# Whether `scope` or one of its enclosing scopes matches one of the regular expressions `scopes`.
function(in_scopes scope scopes out)
  foreach(allowed IN LISTS scopes)
    if(scope MATCHES "^(${allowed})(::|$)")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# orvane_check_exports(<library file> <own scopes> <required names>)
# Own scopes are regular expressions matched against whole leading parts of a symbol's scope
# (`orvane::ComputeHub` covers `orvane::ComputeHub::Queue`, not `orvane::ComputeHubs`). Each
# required name must appear in the demangled list of exports. Fails with the list of foreign
# exports, each with its nm kind and scope.
function(orvane_check_exports library own required)
  get_filename_component(name ${library} NAME)
  if(NOT own)
    message(FATAL_ERROR "${name}: no own scopes given")
  endif()
  execute_process(COMMAND ${NM} -D --defined-only --format=posix ${library}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: nm failed")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(foreign)
  set(own_count 0)
  foreach(line IN LISTS lines)
    # "name type value size"
    if(NOT line MATCHES "^([^ ]+) ([A-Za-z]) ")
      continue()
    endif()
    set(symbol "${CMAKE_MATCH_1}")
    set(kind "${CMAKE_MATCH_2}")
    scope_of("${symbol}" scope)
    in_scopes("${scope}" "${own}" is_own)
    if(is_own)
      math(EXPR own_count "${own_count} + 1")
      continue()
    endif()
    in_scopes("${scope}" "${TOOLCHAIN_SCOPES}" toolchain)
    if(toolchain OR symbol IN_LIST TOOLCHAIN_SYMBOLS)
      continue()
    endif()
    execute_process(COMMAND ${CXXFILT} "${symbol}" OUTPUT_VARIABLE readable OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND foreign "${readable} (${kind}, scope ${scope})")
  endforeach()
  if(foreign)
    list(JOIN own ", " own_text)
    list(JOIN foreign "\n  " foreign)
    message(FATAL_ERROR "${name} exports symbols outside its own API (${own_text}):\n  ${foreign}")
  endif()
  if(required)
    execute_process(COMMAND ${NM} -D --defined-only --demangle ${library} OUTPUT_VARIABLE demangled)
    foreach(needed IN LISTS required)
      string(FIND "${demangled}" "${needed}" at)
      if(at EQUAL -1)
        message(FATAL_ERROR "${name} does not export ${needed}")
      endif()
    endforeach()
  endif()
  message(STATUS "${name}: ${own_count} exports of its own API")
endfunction()
