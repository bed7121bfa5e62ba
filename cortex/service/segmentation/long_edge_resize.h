#pragma once

// The image at a long edge of exactly 1024 pixels, as the subject model and the person crops
// see it: two-tap bilinear resampling with half-pixel centres and 11-bit fixed-point weights.

#include "base/result.h"
#include "service/segmentation/tensor.h"

#include <cstdint>
#include <span>

namespace orvane::cortex::service::segmentation {

inline constexpr std::uint64_t kAnalysisLongEdge = 1024;

// Enlarges or reduces; the short edge is rounded to the nearest pixel (ties to even) and is
// at least 1. Fails with the RGB8 buffer message for an empty image or a wrong buffer.
base::Result<Rgb8Image> resize_to_long_edge_1024(std::span<const std::uint8_t> pixels,
                                                 std::uint64_t width, std::uint64_t height);

}  // namespace orvane::cortex::service::segmentation
