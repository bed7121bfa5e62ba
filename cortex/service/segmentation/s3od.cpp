/*
 * Converts between an RGB image and the S3OD model's tensors. On the way in, the image is centred
 * unscaled on a square canvas and normalised; on the way out, the best-scored of three masks is
 * cut back to the image's area. Both directions work out the same offsets from width and height,
 * so s3od_output needs the size that was given to s3od_input.
 */
#include "service/segmentation/s3od.h"

#include "service/segmentation/sam2.h"

#include <fmt/format.h>

#include <array>
#include <vector>

namespace orvane::cortex::service::segmentation {
namespace {

// Values in one channel or one mask, and so the step from one plane to the next.
constexpr std::uint64_t kPlane = kS3odCanvas * kS3odCanvas;
constexpr std::uint64_t kS3odMasksShape[] = {1, 3, kS3odCanvas, kS3odCanvas};
constexpr std::uint64_t kS3odScoresShape[] = {1, 3};

// The image's offset on the canvas; an odd remainder goes to the right and bottom border.
std::uint64_t canvas_offset(std::uint64_t edge) { return (kS3odCanvas - edge) / 2; }

// Takes a channel value already scaled to 0 to 1 and applies the mean and deviation shared with
// SAM2.
float normalised(double value, std::uint64_t channel) {
  return static_cast<float>((value - static_cast<double>(kPixelMean[channel])) /
                            static_cast<double>(kPixelStd[channel]));
}

}  // namespace

base::Result<Tensor> s3od_input(const Rgb8Image& image) {
  const std::uint64_t width = image.width;
  const std::uint64_t height = image.height;
  // Guards the raw reads below and the unsigned subtraction in canvas_offset, which would wrap for
  // an edge longer than the canvas.
  if (width > kS3odCanvas || height > kS3odCanvas || image.pixels.size() != width * height * 3) {
    return base::make_error(fmt::format("S3OD input image {}x{} with {} bytes does not fit {}x{}",
                                        width, height, image.pixels.size(), kS3odCanvas,
                                        kS3odCanvas));
  }
  std::vector<float> data(3 * kPlane);
  for (std::uint64_t c = 0; c < 3; ++c) {
    // The border has to be black as the model sees it, which is the normalised value of 0 and
    // differs by channel, not a plain 0.
    std::fill_n(data.begin() + static_cast<std::ptrdiff_t>(c * kPlane), kPlane, normalised(0.0, c));
  }
  // An image 5 columns narrower than the canvas starts at column 2 and leaves 3 free on the right.
  const std::uint64_t ox = canvas_offset(width);
  const std::uint64_t oy = canvas_offset(height);
  for (std::uint64_t y = 0; y < height; ++y) {
    for (std::uint64_t x = 0; x < width; ++x) {
      const std::uint8_t* pixel = image.pixels.data() + (y * width + x) * 3;
      for (std::uint64_t c = 0; c < 3; ++c) {
        // Pixels arrive interleaved as RGB triples, while the tensor holds one full plane per
        // channel.
        data[c * kPlane + (oy + y) * kS3odCanvas + ox + x] =
            normalised(static_cast<double>(pixel[c]) / 255.0, c);
      }
    }
  }
  return Tensor::make({1, 3, kS3odCanvas, kS3odCanvas}, std::move(data));
}

base::Result<std::shared_ptr<const S3odResult>> s3od_output(const Tensor& masks,
                                                            const Tensor& iou_scores,
                                                            std::uint64_t width,
                                                            std::uint64_t height) {
  // The shapes are checked first because the mask is read through a raw pointer, and the chosen
  // score index selects a plane.
  if (auto shape = expect_shape(masks, "S3OD masks", kS3odMasksShape); !shape) {
    return std::move(shape).error();
  }
  if (auto shape = expect_shape(iou_scores, "S3OD IoU scores", kS3odScoresShape); !shape) {
    return std::move(shape).error();
  }
  if (width > kS3odCanvas || height > kS3odCanvas) {
    // Only an image that fitted the canvas can be cut back out of it.
    return base::make_error(fmt::format("S3OD output for image {}x{} does not fit {}x{}", width,
                                        height, kS3odCanvas, kS3odCanvas));
  }
  const std::vector<float>& scores = iou_scores.data();
  std::size_t best = 0;
  for (std::size_t i = 1; i < scores.size(); ++i) {
    // A tie keeps the earlier mask: scores 0.7, 0.9, 0.9 choose index 1.
    if (scores[i] > scores[best]) best = i;
  }

  auto result = std::make_shared<S3odResult>();
  result->width = width;
  result->height = height;
  result->score = scores[best];
  result->alpha.reserve(width * height);
  const float* plane = masks.data().data() + best * kPlane;
  const std::uint64_t ox = canvas_offset(width);
  const std::uint64_t oy = canvas_offset(height);
  for (std::uint64_t y = 0; y < height; ++y) {
    // Skips the top and left border, then copies just the image's columns, so alpha ends up as
    // width x height values row by row, unchanged.
    const float* row = plane + (oy + y) * kS3odCanvas + ox;
    result->alpha.insert(result->alpha.end(), row, row + width);
  }
  return std::shared_ptr<const S3odResult>(std::move(result));
}

}  // namespace orvane::cortex::service::segmentation
