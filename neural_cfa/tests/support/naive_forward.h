#pragma once

// A plain CPU forward pass of the demosaic networks, written from their architecture (pack,
// valid 3×3 trunk with ReLU, 1×1 residual, grouped 2×2 unpacking, concatenation with the
// centred mosaic, 3×3 post convolution with ReLU, 1×1 output, centred crop) straight over
// the weights as the file stores them. Slow and simple on purpose: the GPU pass is checked
// against it.

#include "orvane/testing/neural_cfa_weight_fixture.h"

#include <vector>

namespace orvane::neural_cfa::test {

// Three colour planes [3, height, width], each holding its colour's mosaic samples.
struct Planes {
  int height = 0;
  int width = 0;
  std::vector<float> values;
  float at(int c, int y, int x) const { return values[(static_cast<size_t>(c) * height + y) * width + x]; }
};

// Interleaved RGB rows of out_height × out_width pixels.
struct Rgb {
  int height = 0;
  int width = 0;
  std::vector<double> values;
  double at(int y, int x, int k) const { return values[(static_cast<size_t>(y) * width + x) * 3 + k]; }
};

Rgb NaiveForward(const testing::WeightFixture& weights, testing::WeightVariant variant, const Planes& input,
                 int out_height, int out_width, bool decode_output);

// A mosaic of the given size: each pixel's value goes to the plane of its colour in a
// repeating pattern of `period` (2 for Bayer RGGB, 6 for an X-Trans layout), other planes 0.
Planes MosaicPlanes(int height, int width, int period, unsigned seed);

}  // namespace orvane::neural_cfa::test
