#pragma once

// What the people and sky head returns for one image, copied out of its run.

#include "service/segmentation/tensor.h"

namespace orvane::cortex::service::segmentation {

inline constexpr std::uint64_t kHeadGrid = 64;

struct HeadOutputs {
  Tensor sky_logits;       // [1, 1, 64, 64]
  Tensor center_logits;    // [1, 1, 64, 64]
  Tensor center_offset;    // [1, 2, 64, 64]: horizontal, vertical offset in cells
  Tensor log_size;         // [1, 2, 64, 64]: log width, log height in cells
  Tensor presence_logits;  // [1, 2]: the second is the person presence logit
};

}  // namespace orvane::cortex::service::segmentation
