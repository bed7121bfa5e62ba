#pragma once

// The subject model's canvas and the decoding of its masks: the long-edge-1024 image sits
// centred on a black 1024 x 1024 canvas, and the best of the three masks is cut back out.

#include "base/result.h"
#include "service/segmentation/tensor.h"

#include <cstdint>
#include <memory>

namespace orvane::cortex::service::segmentation {

inline constexpr std::uint64_t kS3odCanvas = 1024;

// The chosen mask over the image that went in, values exactly as the model produced them.
struct S3odResult {
  std::vector<float> alpha;  // width x height, row-major
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  float score = 0.0F;  // the model's IoU score of the chosen mask
};

// [1, 3, 1024, 1024], planar and normalised. Fails with "S3OD input image {w}x{h} with {len}
// bytes does not fit 1024x1024".
base::Result<Tensor> s3od_input(const Rgb8Image& image);

// The mask with the highest IoU score (ties keep the lowest index), cropped to the image's
// place on the canvas. Fails with "{name} has shape {shape}, expected {expected}".
base::Result<std::shared_ptr<const S3odResult>> s3od_output(const Tensor& masks,
                                                            const Tensor& iou_scores,
                                                            std::uint64_t width,
                                                            std::uint64_t height);

}  // namespace orvane::cortex::service::segmentation
