#include "service/segmentation/mask_selection.h"

#include "service/segmentation/prompt.h"

#include <algorithm>

namespace orvane::cortex::service::segmentation {
namespace {

constexpr std::uint64_t kTokens = 4;
constexpr std::uint64_t kMaskLogitsShape[] = {1, kTokens, kLogitGridSide, kLogitGridSide};
constexpr std::uint64_t kScoresShape[] = {1, kTokens};
constexpr float kStableHigh = 0.05F;
constexpr float kStableLow = -0.05F;
constexpr float kStabilityRatio = 0.98F;

const float* token_logits(const Tensor& mask_logits, std::uint32_t token) {
  return mask_logits.data().data() + std::size_t{token} * kMaskInputValues;
}

// Among tokens 1 to 3, the highest score; ties keep the lower token.
std::uint32_t best_multimask_token(const Tensor& iou_scores) {
  const std::vector<float>& s = iou_scores.data();
  std::uint32_t best = 1;
  for (std::uint32_t token = 2; token < kTokens; ++token) {
    if (s[token] > s[best]) best = token;
  }
  return best;
}

// Token 0 is unstable when its mask grows or shrinks a lot as the threshold moves around 0.
bool token0_stable(const Tensor& mask_logits) {
  const float* logits = token_logits(mask_logits, 0);
  // Branch-free 32-bit counts (at most 65,536) so the pass runs on vector registers.
  std::uint32_t hi = 0;
  std::uint32_t lo = 0;
  for (std::size_t i = 0; i < kMaskInputValues; ++i) {
    hi += static_cast<std::uint32_t>(logits[i] > kStableHigh);
    lo += static_cast<std::uint32_t>(logits[i] > kStableLow);
  }
  return lo == 0 || static_cast<float>(hi) / static_cast<float>(lo) >= kStabilityRatio;
}

}  // namespace

MaskLevel make_mask_level(const Tensor& mask_logits, const Tensor& iou_scores,
                          std::uint32_t token) {
  MaskLevel level;
  const float* logits = token_logits(mask_logits, token);
  // A copy, then the clipping and the area as separate fixed-length branch-free passes, which
  // the compiler runs on vector registers (one loop doing both stays scalar): a decode
  // returns three levels on every click of the editor.
  level.logits.assign(logits, logits + kMaskInputValues);
  float* values = level.logits.data();
  for (std::size_t i = 0; i < kMaskInputValues; ++i) {
    // Every comparison with a NaN is false, so a NaN passes through unchanged.
    const float raised = values[i] < -kLogitClip ? -kLogitClip : values[i];
    values[i] = raised > kLogitClip ? kLogitClip : raised;
  }
  std::uint32_t area = 0;
  for (std::size_t i = 0; i < kMaskInputValues; ++i) {
    area += static_cast<std::uint32_t>(values[i] > 0.0F);
  }
  level.area = area;
  level.score = iou_scores.data()[token];
  level.token = token;
  return level;
}

base::Result<MaskSelection> select_masks(const DecoderOutputs& outputs, bool multimask) {
  if (auto shape = expect_shape(outputs.mask_logits, "decoder mask logits", kMaskLogitsShape);
      !shape) {
    return std::move(shape).error();
  }
  if (auto shape = expect_shape(outputs.iou_scores, "decoder scores", kScoresShape); !shape) {
    return std::move(shape).error();
  }
  const std::uint32_t best = best_multimask_token(outputs.iou_scores);

  MaskSelection selection;
  if (!multimask) {
    const std::uint32_t token = token0_stable(outputs.mask_logits) ? 0 : best;
    selection.masks.push_back(make_mask_level(outputs.mask_logits, outputs.iou_scores, token));
    return selection;
  }
  for (std::uint32_t token = 1; token < kTokens; ++token) {
    selection.masks.push_back(make_mask_level(outputs.mask_logits, outputs.iou_scores, token));
  }
  std::stable_sort(selection.masks.begin(), selection.masks.end(),
                   [](const MaskLevel& a, const MaskLevel& b) {
                     return a.area != b.area ? a.area < b.area : a.token < b.token;
                   });
  const auto chosen = std::find_if(selection.masks.begin(), selection.masks.end(),
                                   [best](const MaskLevel& level) { return level.token == best; });
  selection.selected_index = static_cast<std::uint32_t>(chosen - selection.masks.begin());
  return selection;
}

}  // namespace orvane::cortex::service::segmentation
