#pragma once

// The JSON header of a safetensors file, read event by event into only what the entries need:
// no document tree is built, and nesting deeper than the format uses is refused at once, so
// what a header costs stays within a small multiple of its text whatever it holds.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::nn::safetensors_detail {

// Root object, tensor entry, shape or offsets array.
inline constexpr int kMaxHeaderDepth = 3;

// Members of the header plus pairs of its metadata; the networks' files hold a few hundred.
inline constexpr std::size_t kMaxHeaderEntries = 65536;

struct PlannedTensor {
  std::vector<int64_t> shape;
  uint64_t start = 0;
  uint64_t end = 0;
};

// One sound member of the header object: a tensor entry or the metadata.
struct HeaderMember {
  bool is_metadata = false;
  PlannedTensor tensor;
  std::vector<std::pair<std::string, std::string>> metadata;
};

// Members by name in ascending byte order of their keys; a repeated key keeps its last value,
// as a JSON document would.
using HeaderMembers = std::map<std::string, HeaderMember, std::less<>>;

// Reads the header text, stopping at its first fault: a member that is not a sound tensor entry
// or metadata object throws its refusal at once (so faults are reported in the order of the
// text, and a later member of the same name cannot mend an earlier faulty one), as does a
// header of more than kMaxHeaderEntries entries. Also throws std::runtime_error for a syntax
// error ("safetensors: invalid JSON header: " and the parser's text), nesting deeper than
// kMaxHeaderDepth, or a header that is not an object; the JSON library's other exceptions pass
// through.
HeaderMembers ReadSafetensorsHeader(std::string_view text);

}  // namespace orvane::nn::safetensors_detail
