/*
 * Resamples an RGB8 image to a fixed square in two one-dimensional passes and turns it into a
 * normalised tensor. resize_weights works out the source samples and weights for one axis, and
 * preprocess_sam2_image calls it once per axis: width first, into an intermediate buffer of h
 * rows, then height. Aspect ratio is not kept, as each axis has its own scale. Values are neither
 * rounded nor clamped between the passes.
 */
#include "service/segmentation/sam2.h"

#include <cmath>

namespace orvane::cortex::service::segmentation {

ResizeWeights resize_weights(std::uint64_t input_length, std::uint64_t output_length) {
  const double scale = static_cast<double>(input_length) / static_cast<double>(output_length);
  const double filter_scale = scale >= 1.0 ? 1.0 / scale : 1.0;
  const double support = scale >= 1.0 ? scale : 1.0;
  const auto input = static_cast<double>(input_length);

  ResizeWeights result;
  result.starts.reserve(output_length);
  result.weights.reserve(output_length);
  for (std::uint64_t i = 0; i < output_length; ++i) {
    // Sample centres sit at half-integers. Reducing 2048 to 1024 gives scale 2, so output 0 has
    // centre 1, start 0 and end 3, with raw weights 0.75, 0.75 and 0.25.
    const double centre = (static_cast<double>(i) + 0.5) * scale;
    const double start = std::max(std::trunc(centre - support + 0.5), 0.0);
    const double end = std::min(std::trunc(centre + support + 0.5), input);

    std::vector<double> raw;
    for (double k = start; k < end; k += 1.0) {
      raw.push_back(std::max(0.0, 1.0 - std::abs((k - centre + 0.5) * filter_scale)));
    }
    double sum = 0.0;
    for (const double w : raw) sum += w;
    std::vector<float> weights;
    weights.reserve(raw.size());
    // Dividing by the sum makes up for taps lost at the borders: enlarging 512 to 1024 leaves
    // output 0 a single tap of 0.75, which becomes 1.
    for (const double w : raw) weights.push_back(static_cast<float>(sum != 0.0 ? w / sum : w));

    result.starts.push_back(static_cast<std::uint64_t>(start));
    result.weights.push_back(std::move(weights));
  }
  return result;
}

base::Result<Tensor> preprocess_sam2_image(std::span<const std::uint8_t> pixels,
                                           std::uint32_t width, std::uint32_t height) {
  // Everything below indexes the buffer unchecked, so its size must agree with width and height
  // first.
  if (auto refusal = check_rgb8_buffer(pixels, width, height)) return base::make_error(*refusal);

  constexpr std::uint64_t side = kEncoderSide;
  const std::uint64_t w = width;
  const std::uint64_t h = height;

  // Horizontal pass: every source row to 1024 columns, channels interleaved.
  const ResizeWeights columns = resize_weights(w, side);
  std::vector<float> rows(h * side * 3);
  for (std::uint64_t y = 0; y < h; ++y) {
    const std::uint8_t* source = pixels.data() + y * w * 3;
    float* target = rows.data() + y * side * 3;
    for (std::uint64_t x = 0; x < side; ++x) {
      const std::uint64_t start = columns.starts[x];
      const std::vector<float>& taps = columns.weights[x];
      for (std::uint64_t c = 0; c < 3; ++c) {
        float sum = 0.0F;
        for (std::size_t j = 0; j < taps.size(); ++j) {
          const float value = static_cast<float>(source[(start + j) * 3 + c]) / 255.0F;
          sum += value * taps[j];
        }
        target[x * 3 + c] = sum;
      }
    }
  }

  // Vertical pass: 1024 output rows, each a weighted sum of intermediate rows.
  const ResizeWeights row_taps = resize_weights(h, side);
  // Starts at zero because the taps accumulate into it row by row.
  std::vector<float> square(side * side * 3, 0.0F);
  for (std::uint64_t i = 0; i < side; ++i) {
    float* target = square.data() + i * side * 3;
    const std::vector<float>& taps = row_taps.weights[i];
    for (std::size_t j = 0; j < taps.size(); ++j) {
      const float* source = rows.data() + (row_taps.starts[i] + j) * side * 3;
      const float weight = taps[j];
      for (std::uint64_t k = 0; k < side * 3; ++k) target[k] += weight * source[k];
    }
  }
  rows = {};

  // Planar and normalised: (value + (-mean)) / std, an addition then a division.
  std::vector<float> planar(3 * side * side);
  for (std::uint64_t c = 0; c < 3; ++c) {
    const float negative_mean = -kPixelMean[c];
    const float deviation = kPixelStd[c];
    float* plane = planar.data() + c * side * side;
    for (std::uint64_t p = 0; p < side * side; ++p) {
      // Interleaved index p * 3 + c becomes p in plane c; a full red value of 1.0 comes out as (1
      // - 0.485) / 0.229, about 2.249.
      plane[p] = (square[p * 3 + c] + negative_mean) / deviation;
    }
  }
  return Tensor::make({1, 3, side, side}, std::move(planar));
}

}  // namespace orvane::cortex::service::segmentation
