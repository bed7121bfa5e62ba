# Installation into a prefix, laid out as the programs expect it when deployed:
#   bin/              the three programs; beside them, where they look for them, the OpenCL
#                     kernel tree (bin/opencl) and the service's shipped configs (bin/configs)
#   lib/              the seven shared libraries, and the runtime libraries of dependencies that
#                     no system package provides (ONNX Runtime)
#   include/          the libraries' public headers
# Every RUNPATH names only places inside the prefix, relative to the file itself, so an
# installed tree runs wherever it is put and never from the build tree.
#
# Every installed directory and file gets its mode set explicitly, whatever the umask of the
# one who installs: directories and programs 0755, other files 0644, and 0711 for a program
# installed EXECUTE_ONLY (the update helper). Nothing in the prefix is writable by group or
# others, which matters most for the update runner that root runs.
include(GNUInstallDirs)
set(ORVANE_INSTALL_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(ORVANE_INSTALL_PROGRAM_PERMISSIONS ${ORVANE_INSTALL_DIRECTORY_PERMISSIONS})
set(ORVANE_INSTALL_FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The directories that installing creates, the prefix among them.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${ORVANE_INSTALL_DIRECTORY_PERMISSIONS})
file(RELATIVE_PATH _orvane_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})

# A program that no one but its owner may read: the kernel makes a process whose user cannot
# read its program file non-dumpable from the exec on, before any of the program's own code runs.
set(ORVANE_INSTALL_EXECUTE_ONLY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)

# orvane_install_program(<target> [EXECUTE_ONLY])
function(orvane_install_program target)
  cmake_parse_arguments(I "EXECUTE_ONLY" "" "" ${ARGN})
  set(permissions ${ORVANE_INSTALL_PROGRAM_PERMISSIONS})
  if(I_EXECUTE_ONLY)
    set(permissions ${ORVANE_INSTALL_EXECUTE_ONLY_PERMISSIONS})
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${_orvane_bin_to_lib}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} PERMISSIONS ${permissions})
endfunction()

# orvane_install_library(<target> [HEADERS <include dir>...] [HEADER_FILES <dir> <file>...])
# A shared library into lib/, with the public headers under each include dir (their layout
# kept); HEADER_FILES installs single files of another tree that the headers include, at the
# path relative to <dir> they are included by. A CUDA library that nvcc did not build is left out.
function(orvane_install_library target)
  cmake_parse_arguments(I "" "" "HEADERS;HEADER_FILES" ${ARGN})
  if(NOT TARGET ${target})
    return()
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PERMISSIONS ${ORVANE_INSTALL_PROGRAM_PERMISSIONS})
  foreach(dir IN LISTS I_HEADERS)
    install(DIRECTORY ${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
      FILE_PERMISSIONS ${ORVANE_INSTALL_FILE_PERMISSIONS} DIRECTORY_PERMISSIONS ${ORVANE_INSTALL_DIRECTORY_PERMISSIONS})
  endforeach()
  if(I_HEADER_FILES)
    list(POP_FRONT I_HEADER_FILES root)
    foreach(file IN LISTS I_HEADER_FILES)
      file(RELATIVE_PATH relative ${root} ${file})
      get_filename_component(subdir ${relative} DIRECTORY)
      install(FILES ${file} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${subdir}
        PERMISSIONS ${ORVANE_INSTALL_FILE_PERMISSIONS})
    endforeach()
  endif()
endfunction()
