#pragma once

// Weights whose network has an answer a test can write down: the trunk passes the packed
// mosaic through, the residual scales it per colour, and the post and output layers add the
// centred mosaic plane of each colour. For a non-negative mosaic, output colour k at a pixel
// whose input pixel is p is
//   gamma · plane_k(p) + delta · (alpha_k · cfa(p) + beta_k) + bias_k,
// where cfa(p) is the sum of the three planes at p (the raw mosaic value).

#include "naive_forward.h"

#include "orvane/testing/neural_cfa_weight_fixture.h"

#include <string>

namespace orvane::neural_cfa::test {

struct KnownAnswerConstants {
  float alpha[3] = {0.5f, 0.25f, 0.75f};
  float beta[3] = {0.125f, 0.0625f, 0.25f};
  float gamma = 1.0f;
  float delta = 0.5f;
  float bias[3] = {0.01f, -0.02f, 0.03f};
};

testing::WeightFixture MakeKnownAnswerFixture(testing::WeightVariant variant, const std::string& checkpoint_sha256,
                                              const KnownAnswerConstants& k = {});

// The expected raw output (before any decoding) at output pixel (y, x), colour `colour`,
// for an output whose pixel (0, 0) sits at input pixel (border, border).
double KnownAnswer(const Planes& input, int border, int y, int x, int colour, const KnownAnswerConstants& k = {});

}  // namespace orvane::neural_cfa::test
