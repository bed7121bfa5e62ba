// The demosaic tail: residual 1×1, unpack-crop-concatenate and the fused post / output
// convolution, against host references written from their definitions.
#include <orvane/cuda/nn/tail_ops.h>

#include "orvane/testing/error_of.h"
#include "support/error_cases.h"
#include "support/fake_device.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using gpukernelkit_test::ExpectErrors;
using gpukernelkit_test::FakeDevice;
using gpukernelkit_test::Pattern;
using orvane::cuda::nn::FusedPostOutputParams;
using orvane::fake_cuda::Launches;
using orvane::testing::ErrorOf;

// GoogleTest builds a new fixture for each test, so the fake runtime is reset before each one, and
// buffers allocated inside a loop stay alive until that test ends.
class TailOpsTest : public ::testing::Test {
 protected:
  FakeDevice device_;
};

// Both functions only move values, so the comparison is exact. It relies on Pattern giving
// neighbouring elements different values, since a wrong index would otherwise go unnoticed.
TEST(TailWeightLayoutTest, ResidualAndOutputWeightsBecomeInputMajor) {
  for (int c : {24, 32}) {
    const std::vector<float> src = Pattern(static_cast<std::size_t>(12) * c);
    std::vector<float> dst(src.size());
    orvane::cuda::nn::TransformNeuralCfaResidualWeightsNhwc(src.data(), c, dst.data());
    // The source holds one row of c inputs per output channel, the result one row of 12 outputs
    // per input. For c = 24, the weight of output 1 and input 2 moves from src[26] to dst[25].
    for (int k = 0; k < 12; ++k)
      for (int i = 0; i < c; ++i) ASSERT_EQ(dst[i * 12 + k], src[k * c + i]);
  }
  const std::vector<float> out_src = Pattern(3 * 5);
  std::vector<float> out_dst(15);
  orvane::cuda::nn::PrepackOutputWeightsCio(out_src.data(), 5, out_dst.data());
  for (int i = 0; i < 5; ++i)
    for (int k = 0; k < 3; ++k) ASSERT_EQ(out_dst[i * 3 + k], out_src[k * 5 + i]);
  // A single float is enough here because each call must throw before it reads or writes any
  // weights.
  float b[1];
  ExpectErrors({
      {"TransformNeuralCfaResidualWeightsNhwc: invalid student width",
       [&] { orvane::cuda::nn::TransformNeuralCfaResidualWeightsNhwc(b, 16, b); }},
      {"TransformNeuralCfaResidualWeightsNhwc: invalid student width",
       [&] { orvane::cuda::nn::TransformNeuralCfaResidualWeightsNhwc(nullptr, 24, b); }},
      {"PrepackOutputWeightsCio: invalid argument", [&] { orvane::cuda::nn::PrepackOutputWeightsCio(b, 0, b); }},
      {"PrepackOutputWeightsCio: invalid argument", [&] { orvane::cuda::nn::PrepackOutputWeightsCio(b, 3, nullptr); }},
  });
}

TEST_F(TailOpsTest, ResidualMatchesItsSumOverInputs) {
  for (int c : {24, 32}) {
    const int n = 1, h = 3, w = 13;  // 39 pixels: three blocks, the last one partial
    const std::int64_t pixels = n * h * w;
    const std::vector<float> in = Pattern(static_cast<std::size_t>(pixels) * c, 0.31f);
    const std::vector<float> weight = Pattern(static_cast<std::size_t>(c) * 12, 0.57f, 0.2f);
    const std::vector<float> bias = Pattern(12, 1.9f);
    float* out = device_.Alloc(static_cast<std::size_t>(pixels) * 12);
    // Clearing the call log first keeps the previous width's launch from being mistaken for this
    // one.
    orvane::fake_cuda::ClearCalls();
    orvane::cuda::nn::NeuralCfaResidual1x1Nhwc(device_.Upload(in), out, device_.Upload(weight), device_.Upload(bias), n,
                                               h, w, c, nullptr);
    const auto launch = Launches().back();
    EXPECT_EQ(launch.kernel, "Residual1x1NhwcKernel");
    // The 39 pixels have 39 · 12 = 468 output values, and 468 / 192 rounds up to 3 blocks.
    EXPECT_EQ(launch.grid.x, 3u);
    EXPECT_EQ(launch.block.x, 192u);
    std::vector<float> expected(static_cast<std::size_t>(pixels) * 12);
    for (std::int64_t p = 0; p < pixels; ++p)
      for (int k = 0; k < 12; ++k) {
        double acc = bias[k];
        // The weights are already input-major here, the layout that
        // TransformNeuralCfaResidualWeightsNhwc produces. Indexing them as k · c + i would test
        // the wrong contract.
        for (int i = 0; i < c; ++i) acc += double(in[p * c + i]) * weight[i * 12 + k];
        expected[p * 12 + k] = static_cast<float>(acc);
      }
    // A failed ASSERT inside ExpectNear returns from that helper only, so the loop still goes on
    // to the next width.
    gpukernelkit_test::ExpectNear(FakeDevice::Download(out, expected.size()), expected);
  }
  // The three cases break one condition each: a width other than 24 or 32, a zero height, and a
  // null weight pointer.
  float* p = device_.Alloc(16);
  ExpectErrors({
      {"NeuralCfaResidual1x1Nhwc: invalid student tensor",
       [&] { orvane::cuda::nn::NeuralCfaResidual1x1Nhwc(p, p, p, p, 1, 1, 1, 16, nullptr); }},
      {"NeuralCfaResidual1x1Nhwc: invalid student tensor",
       [&] { orvane::cuda::nn::NeuralCfaResidual1x1Nhwc(p, p, p, p, 1, 0, 1, 24, nullptr); }},
      {"NeuralCfaResidual1x1Nhwc: invalid student tensor",
       [&] { orvane::cuda::nn::NeuralCfaResidual1x1Nhwc(p, p, nullptr, p, 1, 1, 1, 24, nullptr); }},
  });
}

// The two inputs differ in layout: the mosaic is NCHW with 3 channels, the residual NHWC with 12.
// Each residual pixel expands to a 2×2 block, so 4×5 becomes 8×10, and the 10×12 mosaic loses (10
// − 8) / 2 = 1 row and (12 − 10) / 2 = 1 column per side.
TEST_F(TailOpsTest, UnpackCropConcatInterleavesTheCroppedMosaicAndTheUnpackedResidual) {
  const int n = 2, mh = 10, mw = 12, rh = 4, rw = 5;  // crops 1 row and 1 column on every side
  const std::vector<float> mosaic = Pattern(static_cast<std::size_t>(n) * 3 * mh * mw, 0.23f);
  const std::vector<float> residual = Pattern(static_cast<std::size_t>(n) * rh * rw * 12, 0.71f, 0.6f);
  const int oh = 2 * rh, ow = 2 * rw;
  float* out = device_.Alloc(static_cast<std::size_t>(n) * oh * ow * 6);
  orvane::cuda::nn::NeuralCfaUnpackCropConcatNhwc(device_.Upload(mosaic), mh, mw, device_.Upload(residual), rh, rw, out,
                                                  n, nullptr);
  EXPECT_EQ(Launches().back().kernel, "UnpackCropConcatNhwcKernel");
  std::vector<float> expected;
  for (int b = 0; b < n; ++b)
    for (int y = 0; y < oh; ++y)
      for (int x = 0; x < ow; ++x) {
        // The + 1 terms are the crop offsets. Output pixel (2, 3) reads mosaic row 3, column 4,
        // then channels 1, 5 and 9 of residual pixel (1, 1).
        for (int k = 0; k < 3; ++k) expected.push_back(mosaic[((b * 3 + k) * mh + y + 1) * mw + x + 1]);
        for (int k = 0; k < 3; ++k) {
          // colour k of full-resolution pixel (y, x) sits in channel k·4 + (y mod 2)·2 + (x mod 2)
          expected.push_back(residual[((b * rh + y / 2) * rw + x / 2) * 12 + k * 4 + (y % 2) * 2 + x % 2]);
        }
      }
  const std::vector<float> result = FakeDevice::Download(out, expected.size());
  // Values are only copied, never computed, so exact equality is required instead of a tolerance.
  EXPECT_EQ(result, expected);
  // Output pixel (1, 0) of image 0 takes residual channels 2, 6 and 10 of residual pixel (0, 0).
  EXPECT_EQ(result[(1 * ow + 0) * 6 + 3], residual[2]);
  // These literal channel numbers check the layout independently of the index formula used to
  // build the expected vector.
  EXPECT_EQ(result[(1 * ow + 0) * 6 + 4], residual[6]);
  EXPECT_EQ(result[(1 * ow + 0) * 6 + 5], residual[10]);

  float* p = device_.Alloc(4);
  // A 4×4 residual needs an 8×8 crop. Mosaic extents 9 and 11 leave an odd margin that cannot be
  // centred, and 6 is smaller than the crop; the remaining cases have an empty residual, an empty
  // batch and a null mosaic.
  const char* text = "NeuralCfaUnpackCropConcatNhwc: invalid centered geometry";
  ExpectErrors({
      {text, [&] { orvane::cuda::nn::NeuralCfaUnpackCropConcatNhwc(p, 9, 10, p, 4, 4, p, 1, nullptr); }},
      {text, [&] { orvane::cuda::nn::NeuralCfaUnpackCropConcatNhwc(p, 10, 11, p, 4, 4, p, 1, nullptr); }},
      {text, [&] { orvane::cuda::nn::NeuralCfaUnpackCropConcatNhwc(p, 6, 10, p, 4, 4, p, 1, nullptr); }},
      {text, [&] { orvane::cuda::nn::NeuralCfaUnpackCropConcatNhwc(p, 10, 10, p, 0, 4, p, 1, nullptr); }},
      {text, [&] { orvane::cuda::nn::NeuralCfaUnpackCropConcatNhwc(p, 10, 10, p, 4, 4, p, 0, nullptr); }},
      {text, [&] { orvane::cuda::nn::NeuralCfaUnpackCropConcatNhwc(nullptr, 10, 10, p, 4, 4, p, 1, nullptr); }},
  });
}

// The fused tail on the host: post 3×3 convolution with bias and ReLU, 1×1 to RGB, optional
// signed power, for each output pixel centred on input (y + off_y + 1, x + off_x + 1).
std::vector<float> ReferenceFused(const std::vector<float>& in, int h, int w, int out_h, int out_w, int c,
                                  const std::vector<float>& post_w, const std::vector<float>& post_b,
                                  const std::vector<float>& out_w_cio, const std::vector<float>& out_b, bool decode) {
  // The unpadded 3×3 window uses up 2 rows and 2 columns, and what remains is split evenly. For h
  // = 20 and out_h = 16 the offset is (20 − 16 − 2) / 2 = 1, so output row 0 reads input rows 1 to
  // 3. Nothing here checks bounds, so callers must pass an even, non-negative margin.
  const int off_y = (h - out_h - 2) / 2, off_x = (w - out_w - 2) / 2;
  std::vector<float> rgb;
  for (int y = 0; y < out_h; ++y)
    for (int x = 0; x < out_w; ++x) {
      // The output bias seeds the sums because the 1×1 step is accumulated channel by channel,
      // which avoids storing the intermediate image.
      double sum[3] = {out_b[0], out_b[1], out_b[2]};
      for (int ch = 0; ch < c; ++ch) {
        double acc = post_b[ch];
        for (int i = 0; i < 6; ++i)
          for (int ky = 0; ky < 3; ++ky)
            for (int kx = 0; kx < 3; ++kx)
              acc += double(in[((y + off_y + ky) * w + x + off_x + kx) * 6 + i]) *
                     post_w[((ch * 6 + i) * 3 + ky) * 3 + kx];
        // ReLU has to come before the output weights: a negative channel must contribute nothing,
        // even where its output weight is negative too.
        const double post = acc > 0 ? acc : 0;
        for (int k = 0; k < 3; ++k) sum[k] += post * out_w_cio[ch * 3 + k];
      }
      // pow of a negative base with a fractional exponent is NaN, so the magnitude is raised and
      // the sign put back: −1 stays −1, and 2 becomes about 4.595.
      for (double v : sum)
        rgb.push_back(static_cast<float>(decode && v != 0 ? std::copysign(std::pow(std::fabs(v), 2.2), v) : v));
    }
  return rgb;
}

TEST_F(TailOpsTest, FusedPostOutputMatchesTheReferenceWithAndWithoutDecoding) {
  const int h = 20, w = 37, out_h = 16, out_w = 33;
  // A pixel row takes 99 floats and the pitch is 104, so the kernel must step by the pitch and not
  // by the width. The call takes the pitch in bytes, hence pitch_floats * 4 = 416.
  const std::size_t pitch_floats = 33 * 3 + 5;  // rows a little wider than the pixels
  for (int c : {24, 32})
    for (bool decode : {false, true}) {
      // ExpectNear reports only an element index, so the trace tells which width and mode failed.
      SCOPED_TRACE(std::to_string(c) + (decode ? " decoded" : " raw"));
      const std::vector<float> in = Pattern(static_cast<std::size_t>(h) * w * 6, 0.19f);
      // Each post channel has 6 inputs · 3 · 3 = 54 weights.
      const std::vector<float> post_w = Pattern(static_cast<std::size_t>(c) * 54, 0.67f, 0.3f);
      const std::vector<float> post_b = Pattern(static_cast<std::size_t>(c), 2.3f, 0.8f);
      const std::vector<float> out_w_cio = Pattern(static_cast<std::size_t>(c) * 3, 0.43f, 1.1f);
      const std::vector<float> out_b = {0.05f, -0.02f, 0.01f};
      FusedPostOutputParams p;
      p.post_channels = c;
      p.post_weight = device_.Upload(post_w);
      p.post_bias = device_.Upload(post_b);
      p.output_weight = device_.Upload(out_w_cio);
      p.output_bias = device_.Upload(out_b);
      p.decode_output = decode;
      float* out = device_.Alloc(pitch_floats * out_h);
      orvane::fake_cuda::ClearCalls();
      orvane::cuda::nn::FusedPostOutputNhwcToHwc(device_.Upload(in), 1, h, w, out, pitch_floats * 4, out_h, out_w, p,
                                                 nullptr);
      const auto launch = Launches().back();
      EXPECT_EQ(launch.kernel, "FusedPostOutputNhwcToHwcKernel<" + std::to_string(c) + ">");
      // 33 columns in steps of 16 need 3 blocks and 16 rows in steps of 8 need 2, so the width
      // also exercises a block column that is mostly outside the image.
      EXPECT_EQ(launch.grid.x, 3u);
      EXPECT_EQ(launch.grid.y, 2u);
      EXPECT_EQ(launch.block.x, 16u);
      EXPECT_EQ(launch.block.y, 8u);
      EXPECT_EQ(launch.shared_bytes, c == 24 ? 9504u : 11232u);
      const std::vector<float> rows = FakeDevice::Download(out, pitch_floats * out_h);
      std::vector<float> result;
      // Only the first 99 floats of each 104-float row are kept, which packs the rows the way
      // ReferenceFused returns them.
      for (int y = 0; y < out_h; ++y)
        result.insert(result.end(), rows.begin() + y * pitch_floats, rows.begin() + y * pitch_floats + out_w * 3);
      gpukernelkit_test::ExpectNear(
          result, ReferenceFused(in, h, w, out_h, out_w, c, post_w, post_b, out_w_cio, out_b, decode));
      // Index 99 is the first padding float of row 0. Alloc leaves memory NaN-filled, so a NaN
      // here means the kernel did not write past the pixels.
      EXPECT_TRUE(std::isnan(rows[out_w * 3]));  // the row padding is left alone
    }
}

TEST_F(TailOpsTest, DecodingKeepsZeroAndSignAndRaisesToTwoPointTwo) {
  FusedPostOutputParams p;
  p.post_channels = 24;
  // With all weights and post biases zero, the input has no influence and the output equals the
  // output bias. That feeds chosen values, 0, −1 and 2, straight into the decoding step. A 3×3
  // input leaves exactly one output pixel, whose row is 3 floats or 12 bytes.
  p.post_weight = device_.Upload(std::vector<float>(24 * 54, 0.0f));
  p.post_bias = device_.Upload(std::vector<float>(24, 0.0f));
  p.output_weight = device_.Upload(std::vector<float>(24 * 3, 0.0f));
  p.output_bias = device_.Upload({0.0f, -1.0f, 2.0f});
  p.decode_output = true;
  float* out = device_.Alloc(3);
  orvane::cuda::nn::FusedPostOutputNhwcToHwc(device_.Upload(Pattern(3 * 3 * 6)), 1, 3, 3, out, 12, 1, 1, p, nullptr);
  const std::vector<float> rgb = FakeDevice::Download(out, 3);
  EXPECT_EQ(rgb[0], 0.0f);
  EXPECT_NEAR(rgb[1], -1.0f, 1e-5f);
  EXPECT_NEAR(rgb[2], 4.5948f, 1e-3f);
  // The same buffers without decoding must return the biases bit for bit, which shows that the
  // change above came from the decoding alone.
  p.decode_output = false;
  orvane::cuda::nn::FusedPostOutputNhwcToHwc(device_.Upload(Pattern(3 * 3 * 6)), 1, 3, 3, out, 12, 1, 1, p, nullptr);
  EXPECT_EQ(FakeDevice::Download(out, 3), (std::vector<float>{0.0f, -1.0f, 2.0f}));
}

// Each expected text names the first check that fails. The case with height 2 also has an
// impossible output geometry, so it passes only if the tensor check runs before the geometry
// check.
TEST_F(TailOpsTest, FusedPostOutputValidationInOrder) {
  // These 64 floats are far fewer than a 12×12×6 input needs, which is fine only because every
  // call must be rejected before any kernel runs.
  float* d = device_.Alloc(64);
  FusedPostOutputParams good;
  good.post_channels = 24;
  good.post_weight = good.post_bias = good.output_weight = good.output_bias = d;
  // Each change is applied to a fresh copy, so a case cannot carry its fault into the next one.
  const auto with = [&](auto change) {
    FusedPostOutputParams p = good;
    change(p);
    return p;
  };
  const auto run = [&](const float* in, int n, int h, int w, float* out, std::size_t pitch, int oh, int ow,
                       const FusedPostOutputParams& p) {
    // Capturing by value matters: the call runs later, inside ExpectErrors, when the parameter
    // record passed to run may be gone.
    return [=] { orvane::cuda::nn::FusedPostOutputNhwcToHwc(in, n, h, w, out, pitch, oh, ow, p, nullptr); };
  };
  // With input 12×12, output 10×10 fits exactly. Height 9 leaves an odd margin, and 12 leaves no
  // room for the window. A row needs 10 · 3 · 4 = 120 bytes: 100 is too short, and 122 is long
  // enough but not a whole number of floats.
  ExpectErrors({
      {"FusedPostOutputNhwcToHwc: invalid tensor", run(d, 2, 12, 12, d, 120, 10, 10, good)},
      {"FusedPostOutputNhwcToHwc: invalid tensor", run(nullptr, 1, 12, 12, d, 120, 10, 10, good)},
      {"FusedPostOutputNhwcToHwc: invalid tensor", run(d, 1, 2, 12, d, 120, 10, 10, good)},
      {"FusedPostOutputNhwcToHwc: post_channels must be 24 or 32",
       run(d, 1, 12, 12, d, 120, 10, 10, with([](auto& p) { p.post_channels = 16; }))},
      {"FusedPostOutputNhwcToHwc: null weight/bias pointer",
       run(d, 1, 12, 12, d, 120, 10, 10, with([](auto& p) { p.output_bias = nullptr; }))},
      {"FusedPostOutputNhwcToHwc: invalid centered output geometry", run(d, 1, 12, 12, d, 120, 9, 10, good)},
      {"FusedPostOutputNhwcToHwc: invalid centered output geometry", run(d, 1, 12, 12, d, 120, 12, 10, good)},
      {"FusedPostOutputNhwcToHwc: invalid centered output geometry", run(d, 1, 12, 12, d, 120, 10, 0, good)},
      {"FusedPostOutputNhwcToHwc: invalid row pitch", run(d, 1, 12, 12, d, 100, 10, 10, good)},
      {"FusedPostOutputNhwcToHwc: invalid row pitch", run(d, 1, 12, 12, d, 122, 10, 10, good)},
  });
  EXPECT_TRUE(Launches().empty());
}

}  // namespace
