# Writes OUTPUT, a C++ source holding the PEM files DIRECTORY/*.crt, joined in byte order of
# their names, behind builtin_root_certificates(). Run at build time, so a changed set is
# embedded again.
file(GLOB files ${DIRECTORY}/*.crt)
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "no root certificates (*.crt) in ${DIRECTORY}")
endif()
set(hex "")
foreach(file IN LISTS files)
  file(READ ${file} part HEX)
  string(APPEND hex "${part}")
  # Each certificate on lines of its own, also when a file lacks its last line break.
  if(NOT part MATCHES "0a$")
    string(APPEND hex "0a")
  endif()
endforeach()
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPEAT "0x..," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from the root certificates in ${DIRECTORY}; do not edit.
#include \"service/providers/http_util/root_certificates.h\"

namespace orvane::cortex::service::providers::http_util {
namespace {
const unsigned char kRoots[] = {
${bytes}};
}  // namespace

std::string_view builtin_root_certificates() {
  return {reinterpret_cast<const char*>(kRoots), ${size}};
}

}  // namespace orvane::cortex::service::providers::http_util
")
