/*
 * Runs the demosaic network on the CPU in double precision and makes the mosaics to feed it.
 * NaiveForward sends one activation after another through Conv, looks tensors up by name, and does
 * the unpacking and the final crop inline. Valid convolutions shrink the picture at each 3×3
 * layer, so the mosaic joined to the residual and the returned image are both cut from the centre.
 * MosaicPlanes is deterministic: the same arguments give the same samples.
 */
#include "naive_forward.h"

#include <cmath>
#include <stdexcept>

namespace orvane::neural_cfa::test {
namespace {

// A [channels, height, width] activation in double precision.
struct Map {
  int c = 0, h = 0, w = 0;
  std::vector<double> v;
  Map(int c_, int h_, int w_) : c(c_), h(h_), w(w_), v(static_cast<size_t>(c_) * h_ * w_, 0.0) {}
  double& at(int ch, int y, int x) { return v[(static_cast<size_t>(ch) * h + y) * w + x]; }
  double at(int ch, int y, int x) const { return v[(static_cast<size_t>(ch) * h + y) * w + x]; }
};

// Returns a reference into the fixture, so callers may take its address for as long as the fixture
// lives. A missing name throws instead of giving an empty tensor.
const testing::FixtureTensor& Find(const testing::WeightFixture& f, const std::string& name) {
  for (const auto& t : f.tensors)
    if (t.name == name) return t;
  throw std::runtime_error("naive forward: no tensor " + name);
}

// Valid convolution with a k × k kernel and stride k_stride, weights [out, in, k, k].
Map Conv(const Map& in, const testing::FixtureTensor& weight, const testing::FixtureTensor* bias, int k, int stride,
         bool relu) {
  const int out_c = static_cast<int>(weight.shape[0]);
  // Only full kernel positions count: a height of 8 gives 4 with k = 2 and stride 2, and 6 with k
  // = 3 and stride 1.
  Map out(out_c, (in.h - k) / stride + 1, (in.w - k) / stride + 1);
  for (int o = 0; o < out_c; ++o)
    for (int y = 0; y < out.h; ++y)
      for (int x = 0; x < out.w; ++x) {
        // A null bias means a layer without one, as for the pack step.
        double sum = bias ? bias->values[o] : 0.0;
        for (int i = 0; i < in.c; ++i)
          for (int ky = 0; ky < k; ++ky)
            for (int kx = 0; kx < k; ++kx)
              sum += in.at(i, y * stride + ky, x * stride + kx) *
                     weight.values[((static_cast<size_t>(o) * in.c + i) * k + ky) * k + kx];
        out.at(o, y, x) = relu ? std::max(sum, 0.0) : sum;
      }
  return out;
}

}  // namespace

Rgb NaiveForward(const testing::WeightFixture& weights, testing::WeightVariant variant, const Planes& input,
                 int out_height, int out_width, bool decode_output) {
  // Sizes for a height of 64, a depth of 3 and an output of 48: pack gives 32, the trunk 26,
  // unpacking 52, the post convolution 50, and the crop takes 1 row off each side. Output row 0
  // then lies at input row 6 + 1 + 1 = 8, which is (64 − 48) / 2.
  const int depth = testing::ShapesOf(variant).depth;
  Map x(3, input.height, input.width);
  for (size_t i = 0; i < x.v.size(); ++i) x.v[i] = input.values[i];

  Map t = Conv(x, Find(weights, "pack.weight"), nullptr, 2, 2, false);
  for (int i = 0; i < depth; ++i) {
    const std::string layer = "trunk." + std::to_string(i);
    t = Conv(t, Find(weights, layer + ".weight"), &Find(weights, layer + ".bias"), 3, 1, true);
  }
  const Map residual = Conv(t, Find(weights, "residual.weight"), &Find(weights, "residual.bias"), 1, 1, false);

  // Grouped 2×2 stride-2 transposed convolution: 3 groups of 4 residual channels, one colour each.
  const auto& unpack = Find(weights, "unpack.weight");
  Map concat(6, 2 * residual.h, 2 * residual.w);
  // For an even input height this is 2 · depth, which is even, so the centred mosaic keeps its 2×2
  // phase and lines up with the unpacked cells.
  const int off_y = (input.height - concat.h) / 2;
  const int off_x = (input.width - concat.w) / 2;
  for (int y = 0; y < concat.h; ++y)
    for (int xx = 0; xx < concat.w; ++xx) {
      for (int c = 0; c < 3; ++c) concat.at(c, y, xx) = x.at(c, y + off_y, xx + off_x);
      for (int colour = 0; colour < 3; ++colour) {
        double sum = 0.0;
        for (int j = 0; j < 4; ++j) {
          const int ch = 4 * colour + j;
          // Kernel size equals stride, so each output pixel draws on exactly one residual cell, y
          // / 2 and xx / 2, and the remainders choose the tap. Channel 5 at remainders (1, 0)
          // reads weight (5·2 + 1)·2 + 0 = 22.
          sum += residual.at(ch, y / 2, xx / 2) * unpack.values[(static_cast<size_t>(ch) * 2 + y % 2) * 2 + xx % 2];
        }
        concat.at(3 + colour, y, xx) = sum;
      }
    }

  const Map post = Conv(concat, Find(weights, "post_conv.weight"), &Find(weights, "post_conv.bias"), 3, 1, true);
  const Map rgb = Conv(post, Find(weights, "output.weight"), &Find(weights, "output.bias"), 1, 1, false);

  Rgb out{out_height, out_width, std::vector<double>(static_cast<size_t>(out_height) * out_width * 3)};
  // The requested size must not exceed what the post convolution leaves, because at() does not
  // check its indices.
  const int crop_y = (rgb.h - out_height) / 2;
  const int crop_x = (rgb.w - out_width) / 2;
  for (int y = 0; y < out_height; ++y)
    for (int xx = 0; xx < out_width; ++xx)
      for (int k = 0; k < 3; ++k) {
        double v = rgb.at(k, y + crop_y, xx + crop_x);
        // Raises the magnitude to 2.2 and puts the sign back, since pow of a negative base with a
        // fractional exponent is NaN: −0.5 becomes about −0.218.
        if (decode_output && v != 0.0) v = std::copysign(std::pow(std::fabs(v), 2.2), v);
        out.values[(static_cast<size_t>(y) * out_width + xx) * 3 + k] = v;
      }
  return out;
}

Planes MosaicPlanes(int height, int width, int period, unsigned seed) {
  // RGGB for a period of 2; a 6 × 6 layout with green on the diagonals otherwise.
  static const int kXTrans[6][6] = {{1, 1, 0, 1, 1, 2}, {1, 1, 2, 1, 1, 0}, {2, 0, 1, 0, 2, 1},
                                    {1, 1, 2, 1, 1, 0}, {1, 1, 0, 1, 1, 2}, {0, 2, 1, 2, 0, 1}};
  Planes p{height, width, std::vector<float>(static_cast<size_t>(3) * height * width, 0.0f)};
  uint64_t state = seed;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      // A linear congruential step that relies on unsigned wrap-around. It advances once per pixel
      // in row order, so the values do not depend on `period`, only the planes they land in do.
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      const float value = static_cast<float>((state >> 40) & 0xFFFF) / 65536.0f;  // [0, 1)
      // For a period of 2 the sum gives 0 at (0, 0), 1 at (0, 1) and (1, 0), and 2 at (1, 1). Any
      // other period takes the 6×6 table.
      const int colour = period == 2 ? (y % 2) + (x % 2) : kXTrans[y % 6][x % 6];
      p.values[(static_cast<size_t>(colour) * height + y) * width + x] = value;
    }
  return p;
}

}  // namespace orvane::neural_cfa::test
