/*
 * Counts and inverts mask values. A value of exactly 0.5 is inside both a grid and its complement,
 * so the two counts can exceed the grid's size.
 */
#include "service/segmentation/alpha_grid.h"

#include <algorithm>

namespace orvane::cortex::service::segmentation {

std::uint64_t inside_count(std::span<const float> alpha) {
  return static_cast<std::uint64_t>(std::count_if(alpha.begin(), alpha.end(), is_inside));
}

std::vector<float> complement(std::span<const float> alpha) {
  std::vector<float> out(alpha.size());
  std::transform(alpha.begin(), alpha.end(), out.begin(), [](float a) { return 1.0F - a; });
  return out;
}

}  // namespace orvane::cortex::service::segmentation
