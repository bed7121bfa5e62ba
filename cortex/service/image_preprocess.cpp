/*
 * Turns RGB images of any nonzero size into one batch of normalised floats, planar per image.
 * preprocess_images picks a target size for each image, either the plain square or the result of
 * centre_crop_geometry, then resamples where needed and lets append_planar cut out the square.
 * Resampling is separable: vertical_pass runs first and horizontal_pass second, both with weights
 * from axis_taps. The values between the passes stay floats, so rounding to 8 bits happens once.
 */
#include "service/image_preprocess.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

namespace orvane::cortex::service {
namespace {

// Rounded half away from zero; negative to 0, beyond the range to the largest value.
std::uint32_t round_to_u32(float value) {
  const float rounded = std::round(value);
  // Written as a negated comparison so that NaN also gives 0; converting NaN to an integer would
  // be undefined.
  if (!(rounded > 0.0f)) return 0;
  // The bound is 2^32, which a float holds exactly, whereas the largest 32-bit value would itself
  // round up to it.
  if (rounded >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

// The taps of one axis: for each output index, the first source index and its weights.
struct AxisTaps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> offset;  // into weights; offset[o + 1] - offset[o] taps
  std::vector<float> weights;
};

float triangle(float d) {
  const float a = std::fabs(d);
  return a < 1.0f ? 1.0f - a : 0.0f;
}

// Maps the centre of each output pixel back to the source and weighs the source pixels around it.
// Both sizes must be at least 1. For 4 pixels to 2, the ratio and support are 2; output 0 has its
// centre at 1.0 and position 0.5, takes sources 0 to 2 with weights 0.75, 0.75 and 0.25, and
// divides them by 1.75.
AxisTaps axis_taps(std::uint32_t source, std::uint32_t target) {
  AxisTaps taps;
  taps.first.reserve(target);
  taps.offset.reserve(target + 1);
  taps.offset.push_back(0);
  const float ratio = static_cast<float>(source) / static_cast<float>(target);
  // When shrinking, the triangle widens with the ratio so that no source pixel is skipped; when
  // enlarging it stays at 1, which is linear interpolation.
  const float support = std::max(1.0f, ratio);
  for (std::uint32_t o = 0; o < target; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    // The two clamps keep the window inside the source and at least one tap wide: left is at most
    // source - 1, so left + 1 never exceeds the upper bound of the second clamp.
    const auto left = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::floor(centre - support)), 0, std::int64_t{source} - 1);
    const auto right = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::ceil(centre + support)), left + 1, source);
    // Moves from edge coordinates, where pixel i is centred on i + 0.5, to index coordinates,
    // where it is centred on i.
    const float position = centre - 0.5f;
    const std::size_t start = taps.weights.size();
    float sum = 0.0f;
    for (std::int64_t i = left; i < right; ++i) {
      const float w = triangle((static_cast<float>(i) - position) / support);
      taps.weights.push_back(w);
      sum += w;
    }
    // Makes the weights sum to 1 even where the window was cut off at an edge; without this the
    // borders would change in brightness.
    for (std::size_t i = start; i < taps.weights.size(); ++i) taps.weights[i] /= sum;
    taps.first.push_back(static_cast<std::uint32_t>(left));
    taps.offset.push_back(static_cast<std::uint32_t>(taps.weights.size()));
  }
  return taps;
}

// Rows of the source to the target height; the values stay unrounded floats.
std::vector<float> vertical_pass(const RgbImage& image, std::uint32_t target_height) {
  const std::size_t row_values = std::size_t{image.width} * 3;
  const AxisTaps taps = axis_taps(image.height, target_height);
  std::vector<float> out(row_values * target_height, 0.0f);
  for (std::uint32_t y = 0; y < target_height; ++y) {
    float* acc = out.data() + row_values * y;
    for (std::uint32_t t = taps.offset[y]; t < taps.offset[y + 1]; ++t) {
      const float w = taps.weights[t];
      // Tap t of output row y belongs to source row first[y] plus its distance from the start of
      // that row's taps. Whole rows are added up at a time, which walks memory in order.
      const std::uint8_t* src =
          image.pixels.data() + row_values * (taps.first[y] + (t - taps.offset[y]));
      for (std::size_t i = 0; i < row_values; ++i) acc[i] += static_cast<float>(src[i]) * w;
    }
  }
  return out;
}

RgbImage horizontal_pass(const std::vector<float>& rows, std::uint32_t source_width,
                         std::uint32_t height, std::uint32_t target_width) {
  const AxisTaps taps = axis_taps(source_width, target_width);
  RgbImage out{target_width, height,
               std::vector<std::uint8_t>(std::size_t{target_width} * height * 3)};
  for (std::uint32_t y = 0; y < height; ++y) {
    const float* row = rows.data() + std::size_t{source_width} * 3 * y;
    std::uint8_t* dst = out.pixels.data() + std::size_t{target_width} * 3 * y;
    for (std::uint32_t x = 0; x < target_width; ++x) {
      std::array<float, 3> acc{0.0f, 0.0f, 0.0f};
      for (std::uint32_t t = taps.offset[x]; t < taps.offset[x + 1]; ++t) {
        const float w = taps.weights[t];
        const float* src = row + std::size_t{taps.first[x] + (t - taps.offset[x])} * 3;
        for (int c = 0; c < 3; ++c) acc[c] += src[c] * w;
      }
      for (int c = 0; c < 3; ++c) {
        // Clamped before the cast, because converting a float outside the range of the 8-bit type
        // is undefined.
        dst[std::size_t{x} * 3 + c] =
            static_cast<std::uint8_t>(std::clamp(std::round(acc[c]), 0.0f, 255.0f));
      }
    }
  }
  return out;
}

// Per channel, the normalised value of every 8-bit level.
using ChannelTable = std::array<std::array<float, 256>, 3>;

// The result depends only on channel and level, so 768 entries worked out once per batch replace a
// subtraction and two divisions per pixel value.
ChannelTable channel_table(const ImageNormalisation& norm) {
  ChannelTable table{};
  for (int c = 0; c < 3; ++c) {
    for (int p = 0; p < 256; ++p) {
      table[c][p] = (static_cast<float>(p) / 255.0f - norm.mean[c]) / norm.std[c];
    }
  }
  return table;
}

// Appends the S x S square at (x0, y0) of `image`, planar R, G, B.
void append_planar(const RgbImage& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t size,
                   const ChannelTable& table, std::vector<float>& out) {
  for (int c = 0; c < 3; ++c) {
    for (std::uint32_t y = 0; y < size; ++y) {
      // Starts at channel c of the row's first pixel; the loop below then steps 3 bytes at a time.
      // The square must lie inside the image, which holds because both target sides are at least
      // `size`.
      const std::uint8_t* src =
          image.pixels.data() + (std::size_t{y0 + y} * image.width + x0) * 3 + c;
      for (std::uint32_t x = 0; x < size; ++x) out.push_back(table[c][src[std::size_t{x} * 3]]);
    }
  }
}

}  // namespace

// Scales the shorter side to `size` and centres the square on the longer one. For 640x480 and size
// 224 the scale is about 0.4667, the target 299x224, x0 is 75 / 2 = 37 and y0 is 0. Neither side
// may be 0, since the shorter one is a divisor.
CropGeometry centre_crop_geometry(std::uint32_t width, std::uint32_t height, std::uint32_t size) {
  const float s = static_cast<float>(size);
  const float scale = s / static_cast<float>(std::min(width, height));
  CropGeometry geometry;
  // The lower bound guards against float rounding leaving a side short of `size`, which would make
  // the unsigned subtraction below wrap around.
  geometry.target_width = std::max(round_to_u32(static_cast<float>(width) * scale), size);
  geometry.target_height = std::max(round_to_u32(scale * static_cast<float>(height)), size);
  geometry.x0 = (geometry.target_width - size) / 2;
  geometry.y0 = (geometry.target_height - size) / 2;
  return geometry;
}

RgbImage resample_triangle(const RgbImage& image, std::uint32_t target_width,
                           std::uint32_t target_height) {
  if (image.width == target_width && image.height == target_height) return image;
  return horizontal_pass(vertical_pass(image, target_height), image.width, target_height,
                         target_width);
}

Result<std::vector<float>> preprocess_images(EngineAdapter adapter, std::uint32_t size,
                                             std::span<const RgbImage> images) {
  if (images.empty()) return make_error("image batch must not be empty");
  const ImageNormalisation norm = image_normalisation(adapter);
  const ChannelTable table = channel_table(norm);
  std::vector<float> out;
  out.reserve(images.size() * 3 * std::size_t{size} * size);
  for (const RgbImage& image : images) {
    if (image.width == 0 || image.height == 0) return make_error("image must not be empty");
    // Widened before multiplying so that the product is not computed in 32 bits. The later passes
    // index the pixels without bounds checks and rely on this match.
    const std::size_t expected = std::size_t{image.width} * image.height * 3;
    if (image.pixels.size() != expected) {
      return make_error(fmt::format("image of {}x{} pixels holds {} bytes, expected {}",
                                    image.width, image.height, image.pixels.size(), expected));
    }
    // Without a centre crop the image is stretched to the square, whatever its aspect ratio.
    CropGeometry geometry{size, size, 0, 0};
    if (norm.centre_crop) geometry = centre_crop_geometry(image.width, image.height, size);
    // An image already at the target size is read in place rather than copied.
    if (image.width == geometry.target_width && image.height == geometry.target_height) {
      append_planar(image, geometry.x0, geometry.y0, size, table, out);
    } else {
      const RgbImage scaled =
          resample_triangle(image, geometry.target_width, geometry.target_height);
      append_planar(scaled, geometry.x0, geometry.y0, size, table, out);
    }
  }
  return out;
}

}  // namespace orvane::cortex::service
