// The 24-channel NHWC 3×3 convolution and its weight re-layout.
#include <orvane/cuda/nn/conv2d.h>

#include "orvane/testing/error_of.h"
#include "support/conv_reference.h"
#include "support/error_cases.h"
#include "support/fake_device.h"

#include <gtest/gtest.h>

namespace {

using gpukernelkit_test::ExpectErrors;
using gpukernelkit_test::FakeDevice;
using gpukernelkit_test::Pattern;

// The output channel moves from first place to last: (o, i, k) becomes (i, k, o), with k running
// over the 9 kernel positions. The weight for o = 1, i = 0, k = 0 moves from source index 216 to
// destination index 1.
TEST(TransformConv2d3x3WeightsNhwcTest, OutputChannelBecomesInnermost) {
  const std::vector<float> src = Pattern(5184);
  std::vector<float> dst(5184);
  orvane::cuda::nn::TransformConv2d3x3WeightsNhwc(src.data(), 24, 24, dst.data());
  for (int o = 0; o < 24; ++o)
    for (int i = 0; i < 24; ++i)
      for (int k = 0; k < 9; ++k) ASSERT_EQ(dst[(i * 9 + k) * 24 + o], src[(o * 24 + i) * 9 + k]);
  // A single float will do, since each call must fail before the buffer is used. The cases cover a
  // null source, a non-square 24 × 32 shape and a square one of the wrong size.
  float buffer[1];
  ExpectErrors({
      {"TransformConv2d3x3WeightsNhwc: expected a C=24 square trunk",
       [&] { orvane::cuda::nn::TransformConv2d3x3WeightsNhwc(nullptr, 24, 24, buffer); }},
      {"TransformConv2d3x3WeightsNhwc: expected a C=24 square trunk",
       [&] { orvane::cuda::nn::TransformConv2d3x3WeightsNhwc(buffer, 24, 32, buffer); }},
      {"TransformConv2d3x3WeightsNhwc: expected a C=24 square trunk",
       [&] { orvane::cuda::nn::TransformConv2d3x3WeightsNhwc(buffer, 32, 32, buffer); }},
  });
}

class Conv2dNhwcTest : public ::testing::Test {
 protected:
  FakeDevice device_;
};

TEST_F(Conv2dNhwcTest, MatchesTheNchwReferenceWithBiasAndRelu) {
  const int n = 2, h = 11, w = 20, c = 24;
  const std::vector<float> in = Pattern(static_cast<std::size_t>(n) * h * w * c, 0.29f);
  const std::vector<float> weight = Pattern(5184, 0.83f, 0.2f);
  const std::vector<float> bias = Pattern(24, 1.7f, 0.4f);
  std::vector<float> relaid(5184);
  // Only the kernel gets the re-laid weights; the reference uses the originals, so the transform
  // and the convolution are tested together.
  orvane::cuda::nn::TransformConv2d3x3WeightsNhwc(weight.data(), 24, 24, relaid.data());
  float* out = device_.Alloc(static_cast<std::size_t>(n) * (h - 2) * (w - 2) * c);

  orvane::cuda::nn::Conv2d3x3NhwcBiasRelu(device_.Upload(in), out, device_.Upload(relaid), device_.Upload(bias), n, h,
                                          w, c, nullptr);

  const auto launches = orvane::fake_cuda::Launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].kernel, "Conv2d3x3s1NhwcTiledKernel<24, 8, 16>");
  // The output is 9 rows by 18 columns and a block covers 8 rows by 16 columns. Both directions
  // therefore need a second, partly filled block, and z counts the 2 images.
  EXPECT_EQ(launches[0].grid.x, 2u);
  EXPECT_EQ(launches[0].grid.y, 2u);
  EXPECT_EQ(launches[0].grid.z, 2u);
  EXPECT_EQ(launches[0].block.x, 16u);
  EXPECT_EQ(launches[0].block.y, 8u);
  EXPECT_EQ(launches[0].shared_bytes, 12672u);
  const gpukernelkit_test::ConvShape s{n, c, h, w, c, 3, 3, 1, 1, 0, 0, 1};
  // Input and result are converted because the reference is written for NCHW; without that the
  // comparison would pair up different pixels and channels.
  const std::vector<float> expected = gpukernelkit_test::NchwToNhwc(
      gpukernelkit_test::ReferenceConv2d(s, gpukernelkit_test::NhwcToNchw(in, n, h, w, c), weight, &bias, true), n, c,
      h - 2, w - 2);
  gpukernelkit_test::ExpectNear(FakeDevice::Download(out, expected.size()), expected);
}

// Each call breaks one condition: height 2, width 2, an empty batch, 32 channels, a null bias.
// Height and width 3 are the smallest that pass, as the last call of this test shows by reaching
// the launch.
TEST_F(Conv2dNhwcTest, RejectsAnythingButValidTwentyFourChannelTensors) {
  float* p = device_.Alloc(16);
  const char* text = "Conv2d3x3NhwcBiasRelu: expected valid C=24 NHWC tensors";
  ExpectErrors({
      {text, [&] { orvane::cuda::nn::Conv2d3x3NhwcBiasRelu(p, p, p, p, 1, 2, 3, 24, nullptr); }},
      {text, [&] { orvane::cuda::nn::Conv2d3x3NhwcBiasRelu(p, p, p, p, 1, 3, 2, 24, nullptr); }},
      {text, [&] { orvane::cuda::nn::Conv2d3x3NhwcBiasRelu(p, p, p, p, 0, 3, 3, 24, nullptr); }},
      {text, [&] { orvane::cuda::nn::Conv2d3x3NhwcBiasRelu(p, p, p, p, 1, 3, 3, 32, nullptr); }},
      {text, [&] { orvane::cuda::nn::Conv2d3x3NhwcBiasRelu(p, p, p, nullptr, 1, 3, 3, 24, nullptr); }},
  });
  EXPECT_TRUE(orvane::fake_cuda::Launches().empty());
  // The failure is armed under the full name with its template arguments, while the error text
  // carries only the base name.
  orvane::fake_cuda::FailCall("Conv2d3x3s1NhwcTiledKernel<24, 8, 16>", cudaErrorLaunchFailure);
  // One buffer plays all four roles, so it has to be large enough for the biggest of them. The
  // weights take 5184 floats, the 3 × 3 × 24 input 216, and the output and bias 24 each.
  float* big = device_.Alloc(9 * 24 + 5184);
  EXPECT_EQ(orvane::testing::ErrorOf(
                [&] { orvane::cuda::nn::Conv2d3x3NhwcBiasRelu(big, big, big, big, 1, 3, 3, 24, nullptr); }),
            "Conv2d3x3s1NhwcTiledKernel launch: unspecified launch failure");
}

}  // namespace
