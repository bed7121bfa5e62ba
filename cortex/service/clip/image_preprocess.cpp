#include "service/clip/image_preprocess.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

namespace orvane::cortex::service::clip {
namespace {

// Rounded half away from zero; negative to 0, beyond the range to the largest value.
std::uint32_t round_to_u32(float value) {
  const float rounded = std::round(value);
  if (!(rounded > 0.0f)) return 0;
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

// Taps of the outputs first .. first + count - 1 of an axis resampled from `source` to
// `target` values.
AxisTaps axis_taps(std::uint32_t source, std::uint32_t target, std::uint32_t first,
                   std::uint32_t count) {
  AxisTaps taps;
  taps.first.reserve(count);
  taps.offset.reserve(std::size_t{count} + 1);
  taps.offset.push_back(0);
  const float ratio = static_cast<float>(source) / static_cast<float>(target);
  const float support = std::max(1.0f, ratio);
  for (std::uint32_t o = first; o < first + count; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    const auto left = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::floor(centre - support)), 0, std::int64_t{source} - 1);
    const auto right = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::ceil(centre + support)), left + 1, source);
    const float position = centre - 0.5f;
    const std::size_t start = taps.weights.size();
    float sum = 0.0f;
    for (std::int64_t i = left; i < right; ++i) {
      const float w = triangle((static_cast<float>(i) - position) / support);
      taps.weights.push_back(w);
      sum += w;
    }
    for (std::size_t i = start; i < taps.weights.size(); ++i) taps.weights[i] /= sum;
    taps.first.push_back(static_cast<std::uint32_t>(left));
    taps.offset.push_back(static_cast<std::uint32_t>(taps.weights.size()));
  }
  return taps;
}

// The source columns [begin, end) that the horizontal taps read.
std::pair<std::uint32_t, std::uint32_t> source_span(const AxisTaps& taps) {
  std::uint32_t begin = std::numeric_limits<std::uint32_t>::max(), end = 0;
  for (std::size_t o = 0; o < taps.first.size(); ++o) {
    begin = std::min(begin, taps.first[o]);
    end = std::max(end, taps.first[o] + (taps.offset[o + 1] - taps.offset[o]));
  }
  return {begin, end};
}

// The vertical pass for the source columns [column, column + columns): one row of floats
// per output row of `rows`, values left unrounded.
std::vector<float> vertical_pass(const embedding::RgbImage& image, const AxisTaps& rows,
                                 std::uint32_t column, std::uint32_t columns) {
  const std::size_t row_values = std::size_t{columns} * 3;
  const std::size_t stride = std::size_t{image.width} * 3;
  const std::size_t out_rows = rows.first.size();
  std::vector<float> out(row_values * out_rows, 0.0f);
  for (std::size_t y = 0; y < out_rows; ++y) {
    float* acc = out.data() + row_values * y;
    for (std::uint32_t t = rows.offset[y]; t < rows.offset[y + 1]; ++t) {
      const float w = rows.weights[t];
      const std::uint8_t* src = image.pixels.data() +
                                stride * (rows.first[y] + (t - rows.offset[y])) +
                                std::size_t{column} * 3;
      for (std::size_t i = 0; i < row_values; ++i) acc[i] += static_cast<float>(src[i]) * w;
    }
  }
  return out;
}

// The horizontal pass over the intermediate rows, whose first column is source `column`.
embedding::RgbImage horizontal_pass(const std::vector<float>& middle, std::uint32_t column,
                                    std::uint32_t columns, const AxisTaps& cols,
                                    std::uint32_t height) {
  const auto width = static_cast<std::uint32_t>(cols.first.size());
  embedding::RgbImage out{width, height,
                          std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  for (std::uint32_t y = 0; y < height; ++y) {
    const float* row = middle.data() + std::size_t{columns} * 3 * y;
    std::uint8_t* dst = out.pixels.data() + std::size_t{width} * 3 * y;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::array<float, 3> acc{0.0f, 0.0f, 0.0f};
      for (std::uint32_t t = cols.offset[x]; t < cols.offset[x + 1]; ++t) {
        const float w = cols.weights[t];
        const float* src = row + std::size_t{cols.first[x] - column + (t - cols.offset[x])} * 3;
        for (int c = 0; c < 3; ++c) acc[c] += src[c] * w;
      }
      for (int c = 0; c < 3; ++c) {
        dst[std::size_t{x} * 3 + c] =
            static_cast<std::uint8_t>(std::clamp(std::round(acc[c]), 0.0f, 255.0f));
      }
    }
  }
  return out;
}

// The window (x0, y0, width, height) of the image resampled to target_width x target_height.
// Every value is computed exactly as for the whole image, but only the window and the source
// columns it reads are worked on, so a crop of an extreme aspect ratio stays small.
embedding::RgbImage resample_window(const embedding::RgbImage& image, std::uint32_t target_width,
                                    std::uint32_t target_height, std::uint32_t x0, std::uint32_t y0,
                                    std::uint32_t width, std::uint32_t height) {
  const AxisTaps cols = axis_taps(image.width, target_width, x0, width);
  const AxisTaps rows = axis_taps(image.height, target_height, y0, height);
  const auto [begin, end] = source_span(cols);
  return horizontal_pass(vertical_pass(image, rows, begin, end - begin), begin, end - begin, cols,
                         height);
}

// Per channel, the normalised value of every 8-bit level.
using ChannelTable = std::array<std::array<float, 256>, 3>;

ChannelTable channel_table(const ImageNormalisation& norm) {
  ChannelTable table{};
  for (int c = 0; c < 3; ++c) {
    for (int p = 0; p < 256; ++p) {
      table[c][p] = (static_cast<float>(p) / 255.0f - norm.mean[c]) / norm.std[c];
    }
  }
  return table;
}

// Writes the S x S square at (x0, y0) of `image` as three planes R, G, B starting at `dst`,
// in one pass over the source rows.
void write_planar(const embedding::RgbImage& image, std::uint32_t x0, std::uint32_t y0,
                  std::uint32_t size, const ChannelTable& table, float* dst) {
  const std::size_t plane = std::size_t{size} * size;
  float* r = dst;
  float* g = dst + plane;
  float* b = dst + 2 * plane;
  for (std::uint32_t y = 0; y < size; ++y) {
    const std::uint8_t* src = image.pixels.data() + (std::size_t{y0 + y} * image.width + x0) * 3;
    for (std::uint32_t x = 0; x < size; ++x, src += 3) {
      *r++ = table[0][src[0]];
      *g++ = table[1][src[1]];
      *b++ = table[2][src[2]];
    }
  }
}

}  // namespace

CropGeometry centre_crop_geometry(std::uint32_t width, std::uint32_t height, std::uint32_t size) {
  const float s = static_cast<float>(size);
  const float scale = s / static_cast<float>(std::min(width, height));
  CropGeometry geometry;
  geometry.target_width = std::max(round_to_u32(static_cast<float>(width) * scale), size);
  geometry.target_height = std::max(round_to_u32(scale * static_cast<float>(height)), size);
  geometry.x0 = (geometry.target_width - size) / 2;
  geometry.y0 = (geometry.target_height - size) / 2;
  return geometry;
}

embedding::RgbImage resample_triangle(const embedding::RgbImage& image, std::uint32_t target_width,
                                      std::uint32_t target_height) {
  if (image.width == target_width && image.height == target_height) return image;
  return resample_window(image, target_width, target_height, 0, 0, target_width, target_height);
}

base::Status check_images(std::span<const embedding::RgbImage> images) {
  if (images.empty()) return base::make_error("image batch must not be empty");
  for (const embedding::RgbImage& image : images) {
    if (image.width == 0 || image.height == 0) return base::make_error("image must not be empty");
    const std::size_t expected = std::size_t{image.width} * image.height * 3;
    if (image.pixels.size() != expected) {
      return base::make_error(fmt::format("image of {}x{} pixels holds {} bytes, expected {}",
                                          image.width, image.height, image.pixels.size(),
                                          expected));
    }
  }
  return {};
}

void write_preprocessed(EngineAdapter adapter, std::uint32_t size,
                        std::span<const embedding::RgbImage> images, std::span<float> out) {
  const ImageNormalisation norm = image_normalisation(adapter);
  const ChannelTable table = channel_table(norm);
  const std::size_t per_image = 3 * std::size_t{size} * size;
  float* dst = out.data();
  for (const embedding::RgbImage& image : images) {
    CropGeometry geometry{size, size, 0, 0};
    if (norm.centre_crop) geometry = centre_crop_geometry(image.width, image.height, size);
    // An image already at the target size is read in place rather than copied.
    if (image.width == geometry.target_width && image.height == geometry.target_height) {
      write_planar(image, geometry.x0, geometry.y0, size, table, dst);
    } else {
      const embedding::RgbImage square =
          resample_window(image, geometry.target_width, geometry.target_height, geometry.x0,
                          geometry.y0, size, size);
      write_planar(square, 0, 0, size, table, dst);
    }
    dst += per_image;
  }
}

base::Result<std::vector<float>> preprocess_images(EngineAdapter adapter, std::uint32_t size,
                                                   std::span<const embedding::RgbImage> images) {
  if (auto checked = check_images(images); !checked) return std::move(checked).error();
  std::vector<float> out(images.size() * 3 * std::size_t{size} * size);
  write_preprocessed(adapter, size, images, out);
  return out;
}

}  // namespace orvane::cortex::service::clip
