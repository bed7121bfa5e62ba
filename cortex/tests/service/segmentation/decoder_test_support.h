#pragma once

// Image features of uniform pictures and prompt tensors for decoder tests and benchmarks.

#include "service/segmentation/model_sessions.h"
#include "service/segmentation/ort_backend.h"
#include "service/segmentation/sam2.h"
#include "service/segmentation/segmentation_models.h"

#include <memory>
#include <stdexcept>
#include <vector>

namespace orvane::cortex::service::segmentation::testing {

// Features of a uniform picture, encoded by the complete set's encoder.
inline std::shared_ptr<const ImageFeatures> encode_uniform(ImageEncoder& encoder, std::uint8_t r,
                                                           std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> pixels;
  for (int i = 0; i < 16 * 16; ++i) pixels.insert(pixels.end(), {r, g, b});
  auto input = preprocess_sam2_image(pixels, 16, 16);
  if (!input) throw std::runtime_error(input.error().message);
  auto features = encoder.encode(*input);
  if (!features) throw std::runtime_error(features.error().message);
  return *features;
}

// One prompt: `points` points at (x, y), labels 1, an optional mask input of one value.
inline DecoderInputs prompt(std::uint64_t points, float x, float y,
                            std::optional<float> mask = std::nullopt) {
  std::vector<float> coords;
  for (std::uint64_t i = 0; i < points; ++i) coords.insert(coords.end(), {x, y});
  return DecoderInputs{
      std::move(Tensor::make({1, points, 2}, std::move(coords)).value()),
      std::move(Tensor::make({1, points}, std::vector<float>(points, 1.0F)).value()),
      std::move(
          Tensor::make({1, 1, 256, 256}, std::vector<float>(65536, mask.value_or(0.0F))).value()),
      std::move(Tensor::make({1}, {mask ? 1.0F : 0.0F}).value()),
  };
}

// What the generated encoder makes of a byte in channel R: the normalised mean.
inline float normalised_red(std::uint8_t byte) {
  return (static_cast<float>(byte) / 255.0F + -kPixelMean[0]) / kPixelStd[0];
}

}  // namespace orvane::cortex::service::segmentation::testing
