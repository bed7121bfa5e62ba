/*
 * Resizes in two passes of integer arithmetic. The source positions and weights of each output
 * column and row are worked out first; then every output row blends two source rows that have been
 * resampled horizontally into reused buffers.
 */
#include "service/segmentation/long_edge_resize.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace orvane::cortex::service::segmentation {
namespace {

constexpr float kWeightScale = 2048.0F;  // 11 fractional bits

// A position a quarter of the way between two samples gets a = 1536 and b = 512, out of 2048.
struct Tap {
  std::int64_t index;  // first source sample
  std::int32_t a;      // weight of `index`
  std::int32_t b;      // weight of the sample after it
};

// A 4000 x 1 image has scale 0.256, so its short edge rounds to 0 and is raised to 1; a target of
// 0 would make the ratio in `axis_taps` infinite.
std::uint64_t scaled_edge(double scale, std::uint64_t edge) {
  const double rounded = std::nearbyint(scale * static_cast<double>(edge));  // ties to even
  const auto size = rounded <= 0.0 ? std::uint64_t{0} : static_cast<std::uint64_t>(rounded);
  return std::max<std::uint64_t>(size, 1);
}

// The horizontal axis pins taps that fall outside the row to its first or last sample; the
// vertical axis keeps them and clamps the row indices when it reads.
std::vector<Tap> axis_taps(std::uint64_t source, std::uint64_t target, bool pin_to_edges) {
  const double ratio = 1.0 / (static_cast<double>(target) / static_cast<double>(source));
  const auto last = static_cast<std::int64_t>(source) - 1;
  std::vector<Tap> taps(target);
  for (std::uint64_t i = 0; i < target; ++i) {
    // Maps the centre of an output pixel to the source. Halving 2048 to 1024 gives ratio 2, so
    // pixel 0 lands at 0.5 and takes samples 0 and 1 equally.
    const auto pos = static_cast<float>((static_cast<double>(i) + 0.5) * ratio - 0.5);
    auto k = static_cast<std::int64_t>(std::floor(pos));
    float f = pos - static_cast<float>(k);
    // Doubling 512 to 1024 puts pixel 0 at -0.25, so k = -1 and f = 0.75. Pinned, it becomes
    // sample 0 at full weight; unpinned, both taps are later clamped to row 0.
    if (pin_to_edges) {
      if (k < 0) {
        k = 0;
        f = 0.0F;
      }
      if (k >= last) {
        k = last;
        f = 0.0F;
      }
    }
    taps[i] = Tap{k, static_cast<std::int32_t>(std::nearbyint((1.0F - f) * kWeightScale)),
                  static_cast<std::int32_t>(std::nearbyint(f * kWeightScale))};
  }
  return taps;
}

}  // namespace

base::Result<Rgb8Image> resize_to_long_edge_1024(std::span<const std::uint8_t> pixels,
                                                 std::uint64_t width, std::uint64_t height) {
  // Must come first: an empty image would make the scale divide by zero or `width - 1` wrap
  // around.
  if (auto refusal = check_rgb8_buffer(pixels, width, height)) return base::make_error(*refusal);

  const double scale =
      static_cast<double>(kAnalysisLongEdge) / static_cast<double>(std::max(width, height));
  const std::uint64_t new_width = scaled_edge(scale, width);
  const std::uint64_t new_height = scaled_edge(scale, height);

  const std::vector<Tap> columns = axis_taps(width, new_width, true);
  const std::vector<Tap> rows = axis_taps(height, new_height, false);
  const auto last_row = static_cast<std::int64_t>(height) - 1;
  const std::uint64_t last_column = width - 1;

  // One source row through the horizontal taps, in weight units (x 2048).
  std::vector<std::int32_t> upper(new_width * 3);
  std::vector<std::int32_t> lower(new_width * 3);
  auto horizontal = [&](std::int64_t row, std::vector<std::int32_t>& out) {
    const std::uint8_t* source =
        pixels.data() +
        static_cast<std::uint64_t>(std::clamp<std::int64_t>(row, 0, last_row)) * width * 3;
    for (std::uint64_t i = 0; i < new_width; ++i) {
      const Tap& tap = columns[i];
      const auto k = static_cast<std::uint64_t>(tap.index);
      // At the last column the second weight is 0, but the sample is still read, so its index must
      // stay inside the row.
      const std::uint64_t next = std::min(last_column, k + 1);
      for (std::uint64_t c = 0; c < 3; ++c) {
        out[i * 3 + c] = source[k * 3 + c] * tap.a + source[next * 3 + c] * tap.b;
      }
    }
  };

  Rgb8Image result{std::vector<std::uint8_t>(new_width * new_height * 3), new_width, new_height};
  for (std::uint64_t j = 0; j < new_height; ++j) {
    const Tap& tap = rows[j];
    horizontal(tap.index, upper);
    horizontal(tap.index + 1, lower);
    std::uint8_t* target = result.pixels.data() + j * new_width * 3;
    for (std::uint64_t n = 0; n < new_width * 3; ++n) {
      // The shifts shed the weights' 22 fractional bits in stages: 4, then 16, then the last 2
      // with rounding. For a flat 200 and weights 1024 and 1024, each row holds 409600, becomes
      // 25600, then 400; (400 + 400 + 2) >> 2 is 200.
      const std::int32_t value =
          ((((upper[n] >> 4) * tap.a) >> 16) + (((lower[n] >> 4) * tap.b) >> 16) + 2) >> 2;
      target[n] = static_cast<std::uint8_t>(std::clamp(value, 0, 255));
    }
  }
  return result;
}

}  // namespace orvane::cortex::service::segmentation
