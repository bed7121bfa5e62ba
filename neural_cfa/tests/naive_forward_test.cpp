// The CPU reference itself against the hand-derivable network, so that a fault in the
// reference cannot hide the same fault on the GPU.

#include "support/naive_forward.h"
#include "support/known_answer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace orvane::neural_cfa::test {
namespace {

using testing::WeightVariant;

// The output size is given explicitly because the reference can crop: the last case takes the same
// input size as the one before, but asks for 4x10 instead of 6x12, one pixel less on each side.
struct ReferenceCase {
  const char* name;
  WeightVariant variant;
  int height, width;
  int out_height, out_width;
};

class NaiveReference : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(NaiveReference, ReproducesTheKnownAnswer) {
  const ReferenceCase& c = GetParam();
  const auto weights = MakeKnownAnswerFixture(c.variant, std::string(64, '0'));
  // The mosaic repeats every 2 pixels for Bayer and every 6 for X-Trans.
  const Planes input = MosaicPlanes(c.height, c.width, c.variant == WeightVariant::Bayer ? 2 : 6, 7);
  const Rgb raw = NaiveForward(weights, c.variant, input, c.out_height, c.out_width, false);
  const Rgb decoded = NaiveForward(weights, c.variant, input, c.out_height, c.out_width, true);
  // KnownAnswer takes one border for both axes, so the crop must be equal in height and width. For
  // the Bayer case (40 - 6) / 2 and (44 - 10) / 2 both give 17; the cropped X-Trans case gives 10
  // twice.
  const int border = (c.height - c.out_height) / 2;
  ASSERT_EQ((c.width - c.out_width) / 2, border);
  for (int y = 0; y < c.out_height; ++y)
    for (int x = 0; x < c.out_width; ++x)
      for (int k = 0; k < 3; ++k) {
        const double expected = KnownAnswer(input, border, y, x, k);
        ASSERT_NEAR(raw.at(y, x, k), expected, 1e-6) << y << "," << x << "," << k;
        // Decoding raises the magnitude to 2.2 and puts the sign back, since pow of a negative
        // base with this exponent is NaN. For example -0.5 becomes about -0.218.
        ASSERT_NEAR(decoded.at(y, x, k), std::copysign(std::pow(std::fabs(expected), 2.2), expected), 1e-6);
      }
}

INSTANTIATE_TEST_SUITE_P(Cases, NaiveReference,
                         ::testing::Values(ReferenceCase{"bayer_natural", WeightVariant::Bayer, 40, 44, 6, 10},
                                           ReferenceCase{"xtrans_natural", WeightVariant::XTrans, 24, 30, 6, 12},
                                           ReferenceCase{"xtrans_cropped", WeightVariant::XTrans, 24, 30, 4, 10}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvane::neural_cfa::test
