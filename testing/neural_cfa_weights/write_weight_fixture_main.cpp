// Writes a weight fixture file:
//   neural_cfa_weight_fixture <bayer|xtrans> <checkpoint_sha256> <seed> <output path>

#include "orvane/testing/neural_cfa_weight_fixture.h"

#include <cstdio>
#include <exception>
#include <string>

// Bad usage and an unknown variant end with status 2 before anything is written. A seed that is
// not a number makes std::stoull throw, and that is reported like a failed write, with status 1.
// The checksum goes into the metadata as given.
int main(int argc, char** argv) {
  using orvane::testing::WeightVariant;
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <bayer|xtrans> <checkpoint_sha256> <seed> <output path>\n", argv[0]);
    return 2;
  }
  const std::string variant = argv[1];
  if (variant != "bayer" && variant != "xtrans") {
    std::fprintf(stderr, "unknown variant %s\n", argv[1]);
    return 2;
  }
  try {
    const auto fixture = orvane::testing::MakeWeightFixture(
        variant == "bayer" ? WeightVariant::Bayer : WeightVariant::XTrans, argv[2], std::stoull(argv[3]));
    fixture.WriteTo(argv[4]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
