#pragma once

#include <string_view>

namespace orvane::proto {

// The serialized FileDescriptorSet of the six protocol files, with source info, in the
// order common, ai_common, semantic, ai_runtime, image_analysis, segmentation.
std::string_view ai_descriptor_set();

}  // namespace orvane::proto
