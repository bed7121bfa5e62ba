#pragma once

// The selection the editor sends with every decode: points that add or subtract, an optional
// box and optionally the logits of the previously selected mask. Here it is converted from
// the request, checked, placed in the decoder's 1024 x 1024 model frame and turned into the
// decoder's four input tensors. Nothing here needs the engine: the engine maps a refused
// prompt to an invalid-input error and a tensor failure to an internal one.

#include "base/result.h"
#include "service/segmentation/segmentation_models.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::cortex::service::segmentation {

inline constexpr std::size_t kDecoderPointLimit = 64;  // a box counts 2
inline constexpr float kModelFrameSide = 1024.0F;
inline constexpr std::uint64_t kLogitGridSide = 256;
inline constexpr std::size_t kMaskInputValues = kLogitGridSide * kLogitGridSide;

// Decoder point labels.
inline constexpr float kLabelSubtract = 0.0F;
inline constexpr float kLabelAdd = 1.0F;
inline constexpr float kLabelBoxTopLeft = 2.0F;
inline constexpr float kLabelBoxBottomRight = 3.0F;

// Normalised: 0 to 1 across the image width (x) and down its height (y).
struct PromptPoint {
  float x = 0.0F;
  float y = 0.0F;
  bool add = true;

  bool operator==(const PromptPoint&) const = default;
};

// Normalised corners, in either order.
struct PromptBox {
  float x0 = 0.0F;
  float y0 = 0.0F;
  float x1 = 0.0F;
  float y1 = 0.0F;
};

struct SegmentationPrompt {
  std::vector<PromptPoint> points;  // in request order
  std::vector<float> mask_input;    // empty, or the previous mask's 256 x 256 logits
  std::optional<PromptBox> box;
};

// One request point; an unknown label fails with "point {i} has the unknown label {label}".
base::Result<PromptPoint> convert_prompt_point(std::size_t index, float x, float y,
                                               std::int64_t label);

// The request's points in order (anything with x(), y() and label(), such as the protocol's
// repeated SegmentationPoint); the first unknown label ends the conversion.
template <typename Points>
base::Result<std::vector<PromptPoint>> convert_prompt_points(const Points& points) {
  std::vector<PromptPoint> converted;
  converted.reserve(static_cast<std::size_t>(points.size()));
  std::size_t index = 0;
  for (const auto& point : points) {
    auto one = convert_prompt_point(index++, point.x(), point.y(),
                                    static_cast<std::int64_t>(point.label()));
    if (!one) return std::move(one).error();
    converted.push_back(*one);
  }
  return converted;
}

// The points plus 2 for a box.
std::size_t decoder_point_count(const SegmentationPrompt& prompt);

// The message of the first problem, or nothing when the prompt can be decoded.
std::optional<std::string> validate_prompt(const SegmentationPrompt& prompt);

// Decoder points in the model frame: the box corners first (labels 2 and 3), then the points.
struct ModelFramePrompt {
  std::vector<float> coords;  // x, y of each decoder point, 0 to 1024
  std::vector<float> labels;
};
ModelFramePrompt prompt_to_model_frame(const SegmentationPrompt& prompt);

// One point and no box leaves the choice among three masks to the editor; anything else gets
// one mask. The mask input plays no part.
bool wants_multimask(const SegmentationPrompt& prompt);

// The four decoder inputs of a valid prompt; its mask input is moved into the tensor.
// Fails only when a tensor cannot be built (its message then names the shape).
base::Result<DecoderInputs> build_decoder_inputs(SegmentationPrompt prompt);

}  // namespace orvane::cortex::service::segmentation
