#pragma once

// Weight fixtures carrying this build's checkpoint digests, as maps or files.

#include "neural_cfa_build_config.h"
#include "orvane/neural_cfa/safetensors.h"
#include "orvane/testing/neural_cfa_weight_fixture.h"

#include <cstdint>
#include <string>

namespace orvane::neural_cfa::test {

inline std::string DigestOf(testing::WeightVariant variant) {
  return variant == testing::WeightVariant::Bayer ? ORVANE_NEURALCFA_BAYER_CHECKPOINT_SHA256
                                                  : ORVANE_NEURALCFA_XTRANS_CHECKPOINT_SHA256;
}

inline testing::WeightFixture Fixture(testing::WeightVariant variant, uint64_t seed = 11) {
  return testing::MakeWeightFixture(variant, DigestOf(variant), seed);
}

// The fixture as the reader returns it from a file.
inline nn::SafetensorsTensorMap MapOf(const testing::WeightFixture& fixture) {
  return nn::LoadSafetensorsBytes(fixture.Serialize(), "fixture");
}

}  // namespace orvane::neural_cfa::test
