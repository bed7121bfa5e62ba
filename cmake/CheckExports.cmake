# Run as a test:
#   cmake -DLIBRARY=<shared library> "-DOWN=<scope;scope>" ["-DREQUIRED=<name;name>"] -P CheckExports.cmake
# Fails unless every symbol the library exports is its own API (see ExportCheck.cmake) and each
# required name is among them.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/ExportCheck.cmake)
orvane_check_exports("${LIBRARY}" "${OWN}" "${REQUIRED}")
