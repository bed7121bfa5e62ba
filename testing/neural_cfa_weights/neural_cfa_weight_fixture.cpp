/*
 * Builds complete weight sets in memory and turns them into safetensors files. MakeWeightFixture
 * fills the metadata, adds the one-hot packing tensors and then draws the remaining values from a
 * single seeded stream, so the order of those draws is part of the result. Callers may edit the
 * returned fixture freely before Serialize orders the tensors by name and lays out header and
 * data; WriteTo only puts that image on disk. Nothing checks shapes against values, which leaves
 * room for deliberately inconsistent files.
 */
#include "orvane/testing/neural_cfa_weight_fixture.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace orvane::testing {
namespace {

// SplitMix64: the same stream the Python writer produces.
class ValueStream {
 public:
  explicit ValueStream(uint64_t seed) : state_(seed) {}
  // The state moves only by the fixed increment; the mixing works on a copy. All arithmetic is
  // unsigned, so overflow wraps modulo 2^64 as the algorithm needs.
  uint64_t Next() {
    state_ += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // A value in [-1, 1) times 2^-scale_log2; exact in float, so both writers agree bit for bit.
  float Value(int scale_log2) {
    // The top 24 bits give 0 to 2^24 - 1, shifted down to -2^23 to 2^23 - 1, which fits a float's
    // significand without rounding. With scale_log2 = 1 the divisor is 2^24, so k = 2^22 gives
    // 0.25 and the range is [-0.5, 0.5).
    const int64_t k = static_cast<int64_t>(Next() >> 40) - (int64_t{1} << 23);
    return static_cast<float>(static_cast<double>(k) / static_cast<double>(int64_t{1} << (23 + scale_log2)));
  }

 private:
  uint64_t state_;
};

// An empty shape counts as one element, the product of no factors, and a zero dimension gives 0.
int64_t Count(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

// Draws one value per element in storage order and advances the caller's stream, so each tensor's
// content depends on all draws made before it.
FixtureTensor Random(ValueStream& values, std::string name, std::vector<int64_t> shape, int scale_log2) {
  FixtureTensor t{std::move(name), std::move(shape), {}};
  // The count comes from t.shape because the parameter has already been moved from.
  t.values.resize(static_cast<size_t>(Count(t.shape)));
  for (float& v : t.values) v = values.Value(scale_log2);
  return t;
}

// [out, in, 2, 2] with a 1 where `hot(o, c, ky, kx)` holds.
template <typename Hot>
FixtureTensor OneHot(std::string name, int out, int in, Hot hot) {
  FixtureTensor t{std::move(name), {out, in, 2, 2}, {}};
  // The loops nest in the order of the shape with kx innermost, so appending produces the
  // row-major layout.
  for (int o = 0; o < out; ++o)
    for (int c = 0; c < in; ++c)
      for (int ky = 0; ky < 2; ++ky)
        for (int kx = 0; kx < 2; ++kx) t.values.push_back(hot(o, c, ky, kx) ? 1.0f : 0.0f);
  return t;
}

// Escapes only quotes and backslashes. Control characters are copied raw, which JSON does not
// allow, so names and metadata must not contain them.
void AppendJsonString(std::string& out, const std::string& text) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

}  // namespace

WeightShapes ShapesOf(WeightVariant variant) {
  return variant == WeightVariant::Bayer ? WeightShapes{4, 24, 8} : WeightShapes{12, 32, 4};
}

const char* WeightFileName(WeightVariant variant) {
  return variant == WeightVariant::Bayer ? "bayer.safetensors" : "xtrans.safetensors";
}

// The reference points into the vector, so adding or removing tensors can invalidate it.
FixtureTensor& WeightFixture::tensor(const std::string& name) {
  for (FixtureTensor& t : tensors)
    if (t.name == name) return t;
  throw std::runtime_error("weight fixture has no tensor " + name);
}

// An absent name is ignored here, unlike in tensor().
void WeightFixture::Remove(const std::string& name) {
  std::erase_if(tensors, [&](const FixtureTensor& t) { return t.name == name; });
}

// Header entries and data are produced in one pass over the same order, which keeps offsets and
// bytes in step. Offsets count from the start of the data, not of the file: in an unedited Bayer
// fixture output.bias takes [0, 12], then output.weight with 72 floats takes [12, 300].
std::string WeightFixture::Serialize() const {
  // Sorting pointers leaves the fixture's own order untouched and copies no values.
  std::vector<const FixtureTensor*> ordered;
  for (const FixtureTensor& t : tensors) ordered.push_back(&t);
  std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->name < b->name; });

  std::string header = "{\"__metadata__\":{";
  bool first = true;
  for (const auto& [key, value] : metadata) {
    if (!first) header += ',';
    first = false;
    AppendJsonString(header, key);
    header += ':';
    AppendJsonString(header, value);
  }
  header += '}';
  uint64_t offset = 0;
  std::string data;
  for (const FixtureTensor* t : ordered) {
    // The comma needs no first-entry test, since the metadata object always comes before the
    // tensors.
    header += ',';
    AppendJsonString(header, t->name);
    header += ":{\"dtype\":\"F32\",\"shape\":[";
    for (size_t i = 0; i < t->shape.size(); ++i) header += (i ? "," : "") + std::to_string(t->shape[i]);
    // The size comes from the values and not from the shape, so changing just one of them yields a
    // file whose header disagrees with itself.
    const uint64_t bytes = t->values.size() * 4;
    header += "],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(offset + bytes) + "]}";
    // The floats are copied in host byte order, so the host must be little-endian to match the
    // format.
    data.append(reinterpret_cast<const char*>(t->values.data()), bytes);
    offset += bytes;
  }
  header += '}';
  // A header of 61 bytes gets 3 spaces. The outer remainder turns the 8 that an already aligned
  // header would get into 0.
  header.append((8 - header.size() % 8) % 8, ' ');

  std::string file(8, '\0');
  uint64_t length = header.size();
  // The length includes the padding and is written lowest byte first whatever the host order: 400
  // becomes 0x90, 0x01 and six zero bytes.
  for (int i = 0; i < 8; ++i) file[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return file + header + data;
}

void WeightFixture::WriteTo(const std::filesystem::path& path) const {
  const std::string bytes = Serialize();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // One check covers opening as well, because writing to a stream that failed to open leaves it in
  // a failed state.
  if (!out) throw std::runtime_error("cannot write weight fixture " + path.string());
}

WeightFixture MakeWeightFixture(WeightVariant variant, const std::string& checkpoint_sha256, uint64_t seed) {
  const bool bayer = variant == WeightVariant::Bayer;
  const WeightShapes s = ShapesOf(variant);
  WeightFixture f;
  // The tile entries depend on each other: tile_input is tile_output plus twice tile_border, 1024
  // + 62 = 1086 for Bayer and 1024 + 24 = 1048 for X-Trans.
  f.metadata = {
      {"format", "neuralcfa-pytorch-state_dict"},
      {"architecture", bayer ? "bayer_s24_d8" : "xtrans_p2_s32_d4"},
      {"architecture_version", "1"},
      {"variant", bayer ? "bayer" : "xtrans"},
      {"cfa_period", bayer ? "2" : "6"},
      {"pack_factor", "2"},
      {"tile_input", bayer ? "1086" : "1048"},
      {"tile_output", "1024"},
      {"tile_border", bayer ? "31" : "12"},
      {"tile_pad", bayer ? "32" : "12"},
      {"tile_step", bayer ? "1024" : "1020"},
      {"checkpoint_sha256", checkpoint_sha256},
  };

  if (bayer) {
    // The input channel is ignored, so output 3 has its 1 at position (1, 1) for all three inputs.
    f.tensors.push_back(OneHot("pack.weight", 4, 3, [](int o, int, int ky, int kx) { return o == 2 * ky + kx; }));
  } else {
    // Every input channel gets four outputs of its own: channel 1 at ky = 1, kx = 0 belongs to
    // output 4 + 2 = 6.
    f.tensors.push_back(
        OneHot("pack.weight", 12, 3, [](int o, int c, int ky, int kx) { return o == 4 * c + 2 * ky + kx; }));
  }
  // Outputs four apart share a position, so 1, 5 and 9 all have their 1 at ky = 0, kx = 1.
  f.tensors.push_back(OneHot("unpack.weight", 12, 1, [](int o, int, int ky, int kx) { return o % 4 == 2 * ky + kx; }));

  // Values in the order the tensors are listed here, each scaled by a power of two.
  ValueStream values(seed);
  const int64_t t = s.trunk_channels;
  f.tensors.push_back(Random(values, "trunk.0.weight", {t, s.packed_channels, 3, 3}, 1));
  f.tensors.push_back(Random(values, "trunk.0.bias", {t}, 4));
  // Layer 0 stands apart because it takes the packed channels as input. The others map trunk to
  // trunk, so a Bayer depth of 8 ends at trunk.7. Adding or moving a draw here changes every value
  // drawn after it.
  for (int i = 1; i < s.depth; ++i) {
    f.tensors.push_back(Random(values, "trunk." + std::to_string(i) + ".weight", {t, t, 3, 3}, 3));
    f.tensors.push_back(Random(values, "trunk." + std::to_string(i) + ".bias", {t}, 4));
  }
  f.tensors.push_back(Random(values, "residual.weight", {12, t, 1, 1}, 2));
  f.tensors.push_back(Random(values, "residual.bias", {12}, 4));
  f.tensors.push_back(Random(values, "post_conv.weight", {t, 6, 3, 3}, 2));
  f.tensors.push_back(Random(values, "post_conv.bias", {t}, 4));
  f.tensors.push_back(Random(values, "output.weight", {3, t, 1, 1}, 2));
  f.tensors.push_back(Random(values, "output.bias", {3}, 4));
  return f;
}

}  // namespace orvane::testing
