# cmake -DINPUT=<binary file> -DOUTPUT=<.cpp> -P EmbedDescriptorSet.cmake
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from ${INPUT}; do not edit.
#include \"orvane/proto/descriptor_set.h\"

namespace orvane::proto {
namespace {
const unsigned char kData[${size}] = {
${bytes}
};
}  // namespace

std::string_view ai_descriptor_set() {
  return {reinterpret_cast<const char*>(kData), sizeof(kData)};
}

}  // namespace orvane::proto
")
