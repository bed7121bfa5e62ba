/*
 * Builds network weights whose output has a closed form, and computes that form for one pixel and
 * colour. The fixture starts from a generated one, keeps its pack and unpack tensors, zeroes the
 * rest and sets a few weights so that each layer copies or scales channels. KnownAnswer must use
 * the same constants as the fixture, since it evaluates the formula those weights produce.
 */
#include "known_answer.h"

#include <algorithm>

namespace orvane::neural_cfa::test {

using testing::FixtureTensor;
using testing::WeightFixture;

namespace {

void Zero(FixtureTensor& t) { std::fill(t.values.begin(), t.values.end(), 0.0f); }

// weight[o][i] of a [out, in, k, k] tensor at its centre tap.
float& Centre(FixtureTensor& t, int o, int i) {
  // With in = 4 and k = 3, o = 1 and i = 2 give ((1·4 + 2)·3 + 1)·3 + 1 = 58, the middle of the
  // seventh 3×3 kernel.
  const auto in = t.shape[1], k = t.shape[2];
  return t.values[((o * in + i) * k + k / 2) * k + k / 2];
}

}  // namespace

WeightFixture MakeKnownAnswerFixture(testing::WeightVariant variant, const std::string& checkpoint_sha256,
                                     const KnownAnswerConstants& k) {
  WeightFixture f = testing::MakeWeightFixture(variant, checkpoint_sha256, 1);
  const auto shapes = testing::ShapesOf(variant);
  const int packed = shapes.packed_channels;
  for (FixtureTensor& t : f.tensors) {
    if (t.name != "pack.weight" && t.name != "unpack.weight") Zero(t);
  }
  // The trunk passes the packed channels through (its channels beyond them stay 0).
  for (int layer = 0; layer < shapes.depth; ++layer) {
    FixtureTensor& w = f.tensor("trunk." + std::to_string(layer) + ".weight");
    // A single 1 at the centre tap makes the convolution an identity; the zeroed bias and the ReLU
    // leave non-negative values unchanged.
    for (int c = 0; c < packed; ++c) Centre(w, c, c) = 1.0f;
  }
  // Residual channel 4 × colour + cell position: alpha_colour × the mosaic value at that position.
  FixtureTensor& residual = f.tensor("residual.weight");
  FixtureTensor& residual_bias = f.tensor("residual.bias");
  for (int colour = 0; colour < 3; ++colour)
    for (int position = 0; position < 4; ++position) {
      const int out = 4 * colour + position;
      residual_bias.values[out] = k.beta[colour];
      // Taking every fourth packed channel from `position` adds up the colour planes at one cell
      // position. The tensor is 1×1, so a row is trunk_channels long and no kernel index is
      // needed.
      for (int c = position; c < packed; c += 4) residual.values[out * shapes.trunk_channels + c] = k.alpha[colour];
    }
  FixtureTensor& post = f.tensor("post_conv.weight");
  // The six concatenated channels are copied: 0 to 2 hold the centred mosaic, 3 to 5 the unpacked
  // residual. The output layer below weights the first three by gamma and the others by delta.
  for (int c = 0; c < 6; ++c) Centre(post, c, c) = 1.0f;
  FixtureTensor& output = f.tensor("output.weight");
  for (int colour = 0; colour < 3; ++colour) {
    output.values[colour * shapes.trunk_channels + colour] = k.gamma;
    output.values[colour * shapes.trunk_channels + 3 + colour] = k.delta;
    f.tensor("output.bias").values[colour] = k.bias[colour];
  }
  return f;
}

// With the default constants, a pixel whose only sample is 0.5 in plane 0 gives colour 0 as 0.5 +
// 0.5·(0.5·0.5 + 0.125) + 0.01 = 0.6975.
double KnownAnswer(const Planes& input, int border, int y, int x, int colour, const KnownAnswerConstants& k) {
  const int py = y + border, px = x + border;
  const double cfa = double{input.at(0, py, px)} + input.at(1, py, px) + input.at(2, py, px);
  return k.gamma * input.at(colour, py, px) + k.delta * (k.alpha[colour] * cfa + k.beta[colour]) + k.bias[colour];
}

}  // namespace orvane::neural_cfa::test
