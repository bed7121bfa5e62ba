#pragma once

// From decoded RGB8 thumbnails to the planar float pixels of a CLIP-family image encoder:
// short side to S with a centre crop, or a stretch to S x S, by a separable triangle filter;
// then scaling to 0..1 and the adapter's mean and standard deviation.

#include "base/result.h"
#include "service/clip/clip_adapters.h"
#include "service/embedding/embedding.h"

#include <cstdint>
#include <span>
#include <vector>

namespace orvane::cortex::service::clip {

// Where the S x S square is cut from an image scaled so its short side is S.
struct CropGeometry {
  std::uint32_t target_width = 0;
  std::uint32_t target_height = 0;
  std::uint32_t x0 = 0;
  std::uint32_t y0 = 0;

  bool operator==(const CropGeometry&) const = default;
};

// Scale S / min(width, height) in 32-bit float, targets rounded half away from zero and
// never below S, the square centred (offsets rounded down). Both sides must be non-zero.
CropGeometry centre_crop_geometry(std::uint32_t width, std::uint32_t height, std::uint32_t size);

// Triangle-filter resampling: a vertical pass into a float intermediate, then a horizontal
// pass; the support widens when shrinking, so every source pixel contributes. An image
// already of the target size is returned unchanged. The pixels must be width x height x 3.
embedding::RgbImage resample_triangle(const embedding::RgbImage& image, std::uint32_t target_width,
                                      std::uint32_t target_height);

// n x 3 x S x S floats, image after image, each planar R, G, B. Fails on an empty batch, an
// image with a zero side, and a pixel buffer that does not match the image's size.
base::Result<std::vector<float>> preprocess_images(EngineAdapter adapter, std::uint32_t size,
                                                   std::span<const embedding::RgbImage> images);

// The two halves of preprocess_images, for callers that own the destination (a tensor's
// buffer): the checks, then the writing of n x 3 x S x S values into `out`, which must hold
// exactly that many.
base::Status check_images(std::span<const embedding::RgbImage> images);
void write_preprocessed(EngineAdapter adapter, std::uint32_t size,
                        std::span<const embedding::RgbImage> images, std::span<float> out);

}  // namespace orvane::cortex::service::clip
