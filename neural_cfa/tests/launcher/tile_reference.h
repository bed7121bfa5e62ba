#pragma once

// Inputs and expected outputs of the demosaic entry points: random mosaics, the reference
// network input of a mirrored window, and NeuralCfa's CPU reference over it.

#include "orvane/neural_cfa_launcher/raw_cfa_pattern.h"

#include "launcher/gpu_mat_io.h"
#include "launcher/mirror_reference.h"
#include "support/naive_forward.h"
#include "support/weight_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace orvane::neural_cfa::test {

inline std::vector<float> RandomMosaic(int rows, int cols, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  std::vector<float> values(static_cast<size_t>(rows) * cols);
  for (float& v : values) v = value(rng);
  return values;
}

// The reference's input: the height × width window at (origin_x, origin_y) of the rows × cols
// mosaic, mirrored where it leaves the image, each value in the plane of the colour of the
// pixel it came from.
inline Planes ReferencePlanes(const std::vector<float>& mosaic, int rows, int cols, const RawCfaPattern& pattern,
                              int origin_x, int origin_y, int height, int width) {
  Planes planes{height, width, std::vector<float>(3 * static_cast<size_t>(height) * width, 0.0f)};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int sy = MirrorIndex(std::int64_t{origin_y} + y, rows), sx = MirrorIndex(std::int64_t{origin_x} + x, cols);
      const int colour = RgbColorAt(pattern, sy, sx);
      planes.values[(static_cast<size_t>(colour) * height + y) * width + x] =
          mosaic[static_cast<size_t>(sy) * cols + sx];
    }
  return planes;
}

inline testing::WeightVariant ReferenceVariantOf(const RawCfaPattern& pattern) {
  return pattern.kind == RawCfaKind::XTrans ? testing::WeightVariant::XTrans : testing::WeightVariant::Bayer;
}

// The out_h × out_w pixels from (row0, col0) of `got` (interleaved RGB rows of `cols` pixels)
// against the reference network's output for `input`.
inline void ExpectPatchMatchesReference(const std::vector<float>& got, int cols, int row0, int col0,
                                        const Planes& input, testing::WeightVariant variant, int out_h, int out_w,
                                        bool decode) {
  const Rgb want = NaiveForward(Fixture(variant), variant, input, out_h, out_w, decode);
  const double tolerance = decode ? 2e-3 : 1e-4;
  double largest = 0.0;
  for (int y = 0; y < out_h; ++y)
    for (int x = 0; x < out_w; ++x)
      for (int k = 0; k < 3; ++k) {
        const double w = want.at(y, x, k);
        largest = std::max(largest, std::fabs(w));
        ASSERT_NEAR(got[(static_cast<size_t>(row0 + y) * cols + col0 + x) * 3 + k], w, tolerance * (1.0 + std::fabs(w)))
            << "pixel " << row0 + y << "," << col0 + x << " k " << k;
      }
  EXPECT_GT(largest, 1e-3) << "the comparison saw only zeros";
}

// The top-left out_h × out_w pixels of `rgb` against the reference.
inline void ExpectMatchesReference(const cv::cuda::GpuMat& rgb, const Planes& input, testing::WeightVariant variant,
                                   int out_h, int out_w, bool decode) {
  ASSERT_EQ(rgb.type(), CV_32FC3);
  ASSERT_GE(rgb.rows, out_h);
  ASSERT_GE(rgb.cols, out_w);
  ExpectPatchMatchesReference(DownloadMat(rgb), rgb.cols, 0, 0, input, variant, out_h, out_w, decode);
}

}  // namespace orvane::neural_cfa::test
