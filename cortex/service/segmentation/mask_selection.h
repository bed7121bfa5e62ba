#pragma once

// Which of the decoder's four candidate masks the editor gets: the three multimask tokens
// sorted by area for a single click, otherwise one mask, token 0 unless it is unstable.

#include "base/result.h"
#include "service/segmentation/segmentation_models.h"
#include "service/segmentation/tensor.h"

#include <cstdint>
#include <vector>

namespace orvane::cortex::service::segmentation {

inline constexpr float kLogitClip = 32.0F;

// One candidate mask as the response carries it.
struct MaskLevel {
  std::vector<float> logits;  // 256 x 256, row-major, clipped to [-32, 32]
  float score = 0.0F;         // the token's predicted IoU
  std::uint32_t token = 0;    // decoder mask token, 0 to 3
  std::uint32_t area = 0;     // logits greater than 0
};

struct MaskSelection {
  std::vector<MaskLevel> masks;      // three levels, or one
  std::uint32_t selected_index = 0;  // the level to show
};

struct DecodeResult {
  std::vector<MaskLevel> masks;
  std::uint32_t selected_index = 0;
  std::int64_t decoder_ms = 0;  // from the session lookup to the end of the selection
};

// Fails with "decoder mask logits has shape {shape}, expected [1, 4, 256, 256]" or
// "decoder scores has shape {shape}, expected [1, 4]".
base::Result<MaskSelection> select_masks(const DecoderOutputs& outputs, bool multimask);

// Token t of shape-checked outputs: its logits clipped (NaN stays NaN), area, score.
MaskLevel make_mask_level(const Tensor& mask_logits, const Tensor& iou_scores, std::uint32_t token);

}  // namespace orvane::cortex::service::segmentation
