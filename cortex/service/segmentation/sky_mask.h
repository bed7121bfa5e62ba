#pragma once

// The Sky mask of an image: the sky head's alpha counts as sky when at least 0.05 % of its
// values are inside. The result is kept whether or not sky was found, so a repeated request
// never runs the head again.

#include "service/segmentation/task_masks.h"
#include "service/segmentation/tensor.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::cortex::service::segmentation {

inline constexpr float kSkyFoundShare = 0.0005F;
inline constexpr std::uint32_t kSkyGridSide = 1024;

struct SkyResult {
  std::string message;                      // empty when the sky was found
  std::optional<std::vector<float>> alpha;  // 1024 x 1024, present exactly when found
  float presence = 0.0F;                    // share of inside values
  float presence_threshold = kSkyFoundShare;
};

// From the sky head's [1, 1, 1024, 1024] alpha; the grid is dropped when no sky is found.
SkyResult make_sky_result(Tensor alpha);

TaskOutcome sky_outcome(const SkyResult& sky, bool ran);

}  // namespace orvane::cortex::service::segmentation
