/*
 * Works out how many bytes one network run needs from the input size and the network's shape;
 * nothing is allocated here. ComputePeakLiveSlots follows the edge lengths through packing, trunk
 * and unpacking, then sizes a slot for the largest tensor on that path and adds the output. Sizes
 * are rounded up to kTensorAlignment one by one, before they are compared or summed. Refused
 * inputs get a default-constructed plan.
 */
#include "orvane/neural_cfa/activation_slots.h"

#include <algorithm>

namespace orvane::neuralcfa_slots {
namespace {

constexpr size_t kHeadroomBytes = 262144;
constexpr size_t kTensorAlignment = 256;

size_t Rounded(int64_t bytes) { return detail::AlignUp(static_cast<size_t>(bytes), kTensorAlignment); }

}  // namespace

// Four bytes per element: 1 × 3 × 10 × 10 is 1200 bytes, rounded up to 1280.
size_t TensorBytes(int64_t n, int64_t c, int64_t h, int64_t w) {
  if (n <= 0 || c <= 0 || h <= 0 || w <= 0) return 0;
  return Rounded(n * c * h * w * 4);
}

PeakLiveSlots ComputePeakLiveSlots(int height, int width, int batch, int packed_channels, int trunk_channels,
                                   int residual_channels, int depth, int pack, bool fused_post_output) {
  const PeakLiveSlots zero;
  if (batch < 1 || height < 1 || width < 1 || pack < 1 || depth < 1) return zero;
  if (height % pack != 0 || width % pack != 0) return zero;

  PeakLiveSlots plan;
  plan.packed_height = height / pack;
  plan.packed_width = width / pack;
  // Must hold before the subtraction below. Height 20 with pack 2 and depth 2 gives 10 packed, 6
  // trunk, 12 unpacked and 10 natural.
  if (plan.packed_height <= 2 * int64_t{depth} || plan.packed_width <= 2 * int64_t{depth}) return zero;
  plan.trunk_height = plan.packed_height - 2 * int64_t{depth};
  plan.trunk_width = plan.packed_width - 2 * int64_t{depth};
  plan.unpacked_height = pack * plan.trunk_height;
  plan.unpacked_width = pack * plan.trunk_width;
  plan.natural_height = plan.unpacked_height - 2;
  plan.natural_width = plan.unpacked_width - 2;
  // A trunk edge of 1 with pack 2 unpacks to 2, which leaves a natural edge of 0.
  if (std::min({plan.trunk_height, plan.trunk_width, plan.unpacked_height, plan.unpacked_width, plan.natural_height,
                plan.natural_width}) < 1) {
    return zero;
  }
  plan.fused_post_output = fused_post_output;

  const int64_t n = batch;
  size_t slot = TensorBytes(n, packed_channels, plan.packed_height, plan.packed_width);
  if (trunk_channels > 0 && plan.packed_height > 2 && plan.packed_width > 2)
    slot = std::max(slot, TensorBytes(n, trunk_channels, plan.packed_height - 2, plan.packed_width - 2));
  if (residual_channels > 0)
    slot = std::max(slot, TensorBytes(n, residual_channels, plan.trunk_height, plan.trunk_width));
  const size_t unpacked3 = Rounded(plan.unpacked_height * plan.unpacked_width * n * 3 * 4);
  const size_t unpacked6 = Rounded(plan.unpacked_height * plan.unpacked_width * n * 6 * 4);
  slot = std::max({slot, unpacked3, unpacked6});
  plan.slot_bytes = slot;

  plan.output_bytes = unpacked3;
  if (!fused_post_output) {
    plan.output_bytes = std::max(plan.output_bytes, Rounded(n * plan.natural_height * plan.natural_width * 3 * 4));
    plan.post_bytes =
        trunk_channels > 0 ? Rounded(n * trunk_channels * plan.natural_height * plan.natural_width * 4) : 0;
  }
  // A fused 20 × 20 run with batch 1, pack 2, depth 2 and 4, 24 and 36 channels has a slot of 24 ×
  // 8 × 8 × 4 = 6144 and an output of 1792, so 14080 in total.
  plan.total_bytes = 2 * plan.slot_bytes + plan.output_bytes + plan.post_bytes;
  plan.reserve_bytes = plan.total_bytes + kHeadroomBytes;
  return plan;
}

}  // namespace orvane::neuralcfa_slots
