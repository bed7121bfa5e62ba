#pragma once

// The image encoder's input: the whole image stretched to 1024 x 1024 with a triangle
// filter, normalised per channel, in planar order.

#include "base/result.h"
#include "service/segmentation/tensor.h"

#include <cstdint>
#include <span>
#include <vector>

namespace orvane::cortex::service::segmentation {

inline constexpr std::uint64_t kEncoderSide = 1024;

// Per-channel normalisation of the encoder input and the subject model's canvas (R, G, B).
inline constexpr float kPixelMean[3] = {0.485F, 0.456F, 0.406F};
inline constexpr float kPixelStd[3] = {0.229F, 0.224F, 0.225F};

// Taps of one axis, for each output index in order: the first source index and one weight
// for each consecutive source sample from there.
struct ResizeWeights {
  std::vector<std::uint64_t> starts;
  std::vector<std::vector<float>> weights;
};

// Linear interpolation when enlarging, a triangle widened to the scale (antialiasing) when
// reducing; each output's weights sum to one.
ResizeWeights resize_weights(std::uint64_t input_length, std::uint64_t output_length);

// [1, 3, 1024, 1024] encoder input from row-major RGB8 pixels. Fails with the RGB8 buffer
// message for an empty image or a buffer of the wrong size.
base::Result<Tensor> preprocess_sam2_image(std::span<const std::uint8_t> pixels,
                                           std::uint32_t width, std::uint32_t height);

}  // namespace orvane::cortex::service::segmentation
