# Writes OUTPUT, a C++ source holding the bytes of PROFILE_DIR/<name>.json for each of NAMES,
# in that order, behind builtin_profile_texts(). Run at build time, so an edited profile file
# is embedded again.
set(body "")
set(table "")
set(index 0)
foreach(name IN LISTS NAMES)
  file(READ ${PROFILE_DIR}/${name}.json hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char kProfile${index}[] = {${bytes}};\n")
  string(APPEND table "    {\"${name}\", {reinterpret_cast<const char*>(kProfile${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT} "// Generated from the built-in provider profile files; do not edit.
#include \"service/provider_config/builtin_profiles.h\"

#include <array>

namespace orvane::cortex::service::provider_config {
namespace {
${body}
const std::array<BuiltinProfileText, ${index}> kTexts = {{
${table}}};
}  // namespace

std::span<const BuiltinProfileText> builtin_profile_texts() { return kTexts; }

}  // namespace orvane::cortex::service::provider_config
")
