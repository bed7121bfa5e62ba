#pragma once

// Weight files for the demosaic networks, written for tests: the exact tensor names, shapes
// and metadata the networks check, with deterministic values. Tests change one entry to
// build a broken file, or set values by hand for a network whose answer is known.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace orvane::testing {

enum class WeightVariant { Bayer, XTrans };

struct FixtureTensor {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> values;
};

class WeightFixture {
 public:
  std::map<std::string, std::string> metadata;
  std::vector<FixtureTensor> tensors;  // serialised in name order

  FixtureTensor& tensor(const std::string& name);  // throws when absent
  void Remove(const std::string& name);

  // The safetensors file image: length, JSON header padded with spaces to 8 bytes, data.
  std::string Serialize() const;
  void WriteTo(const std::filesystem::path& path) const;
};

// Deterministic values from `seed`; the fixed packing and unpacking weights are the one-hot
// layouts the networks require.
WeightFixture MakeWeightFixture(WeightVariant variant, const std::string& checkpoint_sha256, uint64_t seed);

// Channel layout of a variant, for building networks by hand.
struct WeightShapes {
  int packed_channels;  // 4 or 12
  int trunk_channels;   // 24 or 32
  int depth;            // 8 or 4
};
WeightShapes ShapesOf(WeightVariant variant);

// The file name the model directory holds for the variant.
const char* WeightFileName(WeightVariant variant);

}  // namespace orvane::testing
