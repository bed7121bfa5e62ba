/*
 * Checks a selection prompt and turns it into the decoder's input tensors. Request labels are
 * converted first, then validate_prompt refuses what the decoder should not get, and
 * build_decoder_inputs scales the rest to the model frame and packs it. The build step does not
 * repeat the checks, so it relies on validation having passed. It also consumes the prompt, so
 * wants_multimask has to be asked before the prompt is moved into it.
 */
#include "service/segmentation/prompt.h"

#include "service/segmentation/decimal_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace orvane::cortex::service::segmentation {
namespace {

// The protocol's point labels.
constexpr std::int64_t kWireSubtract = 0;
// Request labels stay separate from the decoder's float labels: they become the bool `add` here,
// and prompt_to_model_frame picks the decoder label from it.
constexpr std::int64_t kWireAdd = 1;

// Both ends are included, so a point on the image's edge passes; NaN and infinities fail.
bool normalised(float value) { return std::isfinite(value) && value >= 0.0F && value <= 1.0F; }

std::string box_text(const PromptBox& box) {
  return fmt::format("[{}, {}, {}, {}]", decimal_text_with_fraction(box.x0),
                     decimal_text_with_fraction(box.y0), decimal_text_with_fraction(box.x1),
                     decimal_text_with_fraction(box.y1));
}

std::optional<std::string> check_box(const PromptBox& box) {
  if (!normalised(box.x0) || !normalised(box.y0) || !normalised(box.x1) || !normalised(box.y1)) {
    return fmt::format("box {} is outside the normalized range [0, 1]", box_text(box));
  }
  // Only equal coordinates are refused. Swapped corners pass, because prompt_to_model_frame sorts
  // them.
  if (box.x0 == box.x1 || box.y0 == box.y1) {
    return fmt::format("box {} has zero width or zero height", box_text(box));
  }
  return std::nullopt;
}

std::optional<std::string> check_mask_input(const std::vector<float>& mask_input) {
  // Empty means no previous mask, which is valid.
  if (mask_input.empty()) return std::nullopt;
  if (mask_input.size() != kMaskInputValues) {
    return fmt::format("mask input has {} values, expected {}", mask_input.size(),
                       kMaskInputValues);
  }
  if (!std::all_of(mask_input.begin(), mask_input.end(),
                   [](float value) { return std::isfinite(value); })) {
    return "mask input contains a value that is not finite";
  }
  return std::nullopt;
}

// Keeps two coords for each label, x before y, as the tensor shapes in build_decoder_inputs
// require. A share of 0.5 lands at 512.
void push_point(ModelFramePrompt& frame, float x, float y, float label) {
  frame.coords.push_back(x * kModelFrameSide);
  frame.coords.push_back(y * kModelFrameSide);
  frame.labels.push_back(label);
}

}  // namespace

base::Result<PromptPoint> convert_prompt_point(std::size_t index, float x, float y,
                                               std::int64_t label) {
  if (label != kWireAdd && label != kWireSubtract) {
    return base::make_error(fmt::format("point {} has the unknown label {}", index, label));
  }
  return PromptPoint{x, y, label == kWireAdd};
}

std::size_t decoder_point_count(const SegmentationPrompt& prompt) {
  return prompt.points.size() + (prompt.box ? 2 : 0);
}

std::optional<std::string> validate_prompt(const SegmentationPrompt& prompt) {
  const std::size_t n = decoder_point_count(prompt);
  // A mask input alone is not enough, since it adds no decoder point.
  if (n == 0) return "the prompt has no point and no box";
  // With a box, 62 points make 64 and pass; 63 make 65 and are refused.
  if (n > kDecoderPointLimit) {
    return fmt::format("the prompt has {} decoder points (a box counts 2); the limit is {}", n,
                       kDecoderPointLimit);
  }
  for (std::size_t i = 0; i < prompt.points.size(); ++i) {
    const PromptPoint& point = prompt.points[i];
    if (!normalised(point.x) || !normalised(point.y)) {
      return fmt::format("point {} ({}, {}) is outside the normalized range [0, 1]", i,
                         decimal_text(point.x), decimal_text(point.y));
    }
  }
  if (prompt.box) {
    if (auto problem = check_box(*prompt.box)) return problem;
  }
  return check_mask_input(prompt.mask_input);
}

ModelFramePrompt prompt_to_model_frame(const SegmentationPrompt& prompt) {
  ModelFramePrompt frame;
  const std::size_t n = decoder_point_count(prompt);
  frame.coords.reserve(2 * n);
  frame.labels.reserve(n);
  if (prompt.box) {
    const PromptBox& box = *prompt.box;
    // Sorting per axis gives the two labels their meaning whichever way the box was drawn: corners
    // (0.75, 0.25) and (0.25, 0.5) become (256, 256) and (768, 512).
    push_point(frame, std::fmin(box.x0, box.x1), std::fmin(box.y0, box.y1), kLabelBoxTopLeft);
    push_point(frame, std::fmax(box.x0, box.x1), std::fmax(box.y0, box.y1), kLabelBoxBottomRight);
  }
  for (const PromptPoint& point : prompt.points) {
    push_point(frame, point.x, point.y, point.add ? kLabelAdd : kLabelSubtract);
  }
  return frame;
}

bool wants_multimask(const SegmentationPrompt& prompt) {
  return !prompt.box && prompt.points.size() == 1;
}

base::Result<DecoderInputs> build_decoder_inputs(SegmentationPrompt prompt) {
  ModelFramePrompt frame = prompt_to_model_frame(prompt);
  // Read before the labels are moved out below; both point tensors use this count.
  const std::uint64_t n = frame.labels.size();
  auto coords = Tensor::make({1, n, 2}, std::move(frame.coords));
  if (!coords) return std::move(coords).error();
  auto labels = Tensor::make({1, n}, std::move(frame.labels));
  if (!labels) return std::move(labels).error();

  // Has to be read before mask_input is moved into its tensor.
  const bool has_mask = !prompt.mask_input.empty();
  const std::vector<std::uint64_t> mask_shape{1, 1, kLogitGridSide, kLogitGridSide};
  // The decoder takes a mask tensor of the same shape either way; without a previous mask it is
  // all zeros, and the flag built next tells the two cases apart.
  auto mask = has_mask ? Tensor::make(mask_shape, std::move(prompt.mask_input))
                       : base::Result<Tensor>(Tensor::zeros(mask_shape));
  if (!mask) return std::move(mask).error();
  auto has_mask_input = Tensor::make({1}, {has_mask ? 1.0F : 0.0F});
  if (!has_mask_input) return std::move(has_mask_input).error();

  return DecoderInputs{std::move(*coords), std::move(*labels), std::move(*mask),
                       std::move(*has_mask_input)};
}

}  // namespace orvane::cortex::service::segmentation
