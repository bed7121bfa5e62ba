/*
 * Turns the sky head's alpha into a stored result, then that result into what a task returns. The
 * first step decides once whether sky was found, and the second relies on the alpha being present
 * only in that case.
 */
#include "service/segmentation/sky_mask.h"

#include "service/segmentation/alpha_grid.h"

#include <fmt/format.h>

namespace orvane::cortex::service::segmentation {

SkyResult make_sky_result(Tensor alpha) {
  std::vector<float>& grid = alpha.data();
  SkyResult sky;
  // Without this guard an empty grid would give NaN, which is not below the threshold and would
  // count as found.
  sky.presence = grid.empty()
                     ? 0.0F
                     : static_cast<float>(inside_count(grid)) / static_cast<float>(grid.size());
  // On 1024 x 1024 values, 524 inside are too few and 525 are enough.
  if (sky.presence < kSkyFoundShare) {
    sky.message = fmt::format(
        "No sky found: the sky alpha reaches {} on {:.3f} % of the image, less than {:.3f} %.",
        kInsideThresholdText, sky.presence * 100.0F, kSkyFoundShare * 100.0F);
    return sky;
  }
  sky.alpha = std::move(grid);
  return sky;
}

TaskOutcome sky_outcome(const SkyResult& sky, bool ran) {
  TaskOutcome outcome;
  outcome.message = sky.message;
  outcome.presence = sky.presence;
  outcome.presence_threshold = sky.presence_threshold;
  outcome.model_ran = ran;
  if (sky.alpha) {
    // Copied, since the stored result also serves later requests.
    outcome.alpha = *sky.alpha;
    outcome.mask_area = static_cast<std::uint32_t>(inside_count(*sky.alpha));
    outcome.mask_box = kWholeImage;
    // The grid covers the whole image stretched to the square, each axis with its own scale.
    outcome.mask_width = kSkyGridSide;
    outcome.mask_height = kSkyGridSide;
  }
  return outcome;
}

}  // namespace orvane::cortex::service::segmentation
