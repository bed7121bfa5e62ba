// The 32-channel implicit-GEMM trunk convolution: status texts, size limits, launch geometry
// and results against the host reference.
#include <orvane/cuda/nn/conv2d_cutlass.h>

#include "orvane/testing/error_of.h"
#include "support/conv_reference.h"
#include "support/error_cases.h"
#include "support/fake_device.h"

#include <gtest/gtest.h>

namespace {

using gpukernelkit_test::ExpectErrors;
using gpukernelkit_test::FakeDevice;
using gpukernelkit_test::Pattern;
using orvane::cuda::nn::CheckCutlass;
using orvane::cuda::nn::CutlassStatus;
using orvane::testing::ErrorOf;

TEST(CheckCutlassTest, StatusTexts) {
  EXPECT_NO_THROW(CheckCutlass(CutlassStatus::kSuccess, "x"));
  // The statuses are plain integers cast to the enum in the loop, which lets the table include
  // values such as 99. Both 11 and 99 must give the fallback text. The caller's label and ": "
  // come before each text.
  const std::pair<int, const char*> cases[] = {
      {1, "Error Misaligned Operand"},
      {2, "Error Invalid Data Type"},
      {3, "Error Invalid Layout"},
      {4, "Error Invalid Problem"},
      {5, "Error Not Supported"},
      {6, "Error Workspace Null"},
      {7, "Error Internal"},
      {8, "Error Architecture Mismatch"},
      {9, "Error Insufficient Driver"},
      {10, "Error Memory Allocation failed"},
      {11, "Invalid status"},
      {99, "Invalid status"},
  };
  for (const auto& [status, text] : cases)
    EXPECT_EQ(ErrorOf([&] { CheckCutlass(static_cast<CutlassStatus>(status), "CUTLASS Conv2d launch"); }),
              std::string("CUTLASS Conv2d launch: ") + text);
}

// The re-layout moves the input channel from second place to last: (k, i, r, s) becomes (k, r, s,
// i). The weight for k = 0, i = 1, r = s = 0 moves from source index 9 to destination index 1. All
// 32 · 32 · 9 = 9216 values are checked one by one.
TEST(TransformCutlassKrscTest, InputChannelBecomesInnermost) {
  const std::vector<float> src = Pattern(9216);
  std::vector<float> dst(9216);
  orvane::cuda::nn::TransformConv2d3x3WeightsCutlassKrsc(src.data(), 32, dst.data());
  for (int k = 0; k < 32; ++k)
    for (int i = 0; i < 32; ++i)
      for (int r = 0; r < 3; ++r)
        for (int s = 0; s < 3; ++s) ASSERT_EQ(dst[((k * 3 + r) * 3 + s) * 32 + i], src[((k * 32 + i) * 3 + r) * 3 + s]);
  // One float is enough because both calls must be refused before a weight is read or written.
  float b[1];
  ExpectErrors({
      {"TransformConv2d3x3WeightsCutlassKrsc: expected a C=32 trunk",
       [&] { orvane::cuda::nn::TransformConv2d3x3WeightsCutlassKrsc(b, 24, b); }},
      {"TransformConv2d3x3WeightsCutlassKrsc: expected a C=32 trunk",
       [&] { orvane::cuda::nn::TransformConv2d3x3WeightsCutlassKrsc(nullptr, 32, b); }},
  });
}

class ImplicitGemmConvTest : public ::testing::Test {
 protected:
  // Runs the trunk convolution on n images of h × w and compares with the reference.
  void RunAndCompare(int n, int h, int w) {
    const std::vector<float> in = Pattern(static_cast<std::size_t>(n) * h * w * 32, 0.27f);
    const std::vector<float> weight = Pattern(9216, 0.61f, 0.9f);
    const std::vector<float> bias = Pattern(32, 1.3f, 0.1f);
    std::vector<float> krsc(9216);
    // The kernel reads the re-laid weights, while the reference below gets the original ones. A
    // mistake in the transform therefore shows up as a wrong result here as well.
    orvane::cuda::nn::TransformConv2d3x3WeightsCutlassKrsc(weight.data(), 32, krsc.data());
    // No padding and stride 1 make each side of the output 2 shorter, hence (h - 2) · (w - 2)
    // pixels for each image.
    float* out = device_.Alloc(static_cast<std::size_t>(n) * (h - 2) * (w - 2) * 32);
    orvane::fake_cuda::ClearCalls();
    orvane::cuda::nn::Conv2d3x3NhwcCutlassBiasRelu(device_.Upload(in), out, device_.Upload(krsc), device_.Upload(bias),
                                                   n, h, w, 32, nullptr);
    const gpukernelkit_test::ConvShape s{n, 32, h, w, 32, 3, 3, 1, 1, 0, 0, 1};
    // The reference works in NCHW, so the input is converted on the way in and the result on the
    // way out. Only then do the elements line up with the NHWC output of the kernel.
    const std::vector<float> expected = gpukernelkit_test::NchwToNhwc(
        gpukernelkit_test::ReferenceConv2d(s, gpukernelkit_test::NhwcToNchw(in, n, h, w, 32), weight, &bias, true), n,
        32, h - 2, w - 2);
    gpukernelkit_test::ExpectNear(FakeDevice::Download(out, expected.size()), expected);
  }

  FakeDevice device_;
};

TEST_F(ImplicitGemmConvTest, OneGemmOverAllOutputPixelsMatchesTheReference) {
  RunAndCompare(2, 13, 20);  // 396 output pixels: four 128-row tiles, the last one partial
  const auto launches = orvane::fake_cuda::Launches();
  // One launch covers both images: 2 · 11 · 18 = 396 pixels are treated as rows of a single matrix
  // product. Rounding up, (396 + 127) / 128 = 4 tiles, and the last holds 396 - 384 = 12 rows.
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].kernel, "ImplicitGemmConv3x3FpropKernel");
  EXPECT_EQ(launches[0].grid.x, 4u);
  EXPECT_EQ(launches[0].grid.y, 1u);
  EXPECT_EQ(launches[0].block.x, 64u);
  EXPECT_EQ(launches[0].shared_bytes, 10752u);
}

// The smallest accepted input. Three images yield 3 rows in total, so the only tile is almost
// entirely unused and rows past the third must not be written.
TEST_F(ImplicitGemmConvTest, AThreeByThreeInputGivesOnePixelPerImage) { RunAndCompare(3, 3, 3); }

TEST_F(ImplicitGemmConvTest, ArgumentsAndLimits) {
  // 64 floats are far fewer than the shapes below claim, which works only because no call in this
  // test gets as far as touching the data.
  float* p = device_.Alloc(64);
  const char* text = "Conv2d3x3NhwcCutlassBiasRelu: expected valid C=32 NHWC tensors";
  ExpectErrors({
      {text, [&] { orvane::cuda::nn::Conv2d3x3NhwcCutlassBiasRelu(p, p, p, p, 1, 8, 8, 24, nullptr); }},
      {text, [&] { orvane::cuda::nn::Conv2d3x3NhwcCutlassBiasRelu(p, p, p, p, 1, 8, 2, 32, nullptr); }},
      {text, [&] { orvane::cuda::nn::Conv2d3x3NhwcCutlassBiasRelu(p, p, p, p, 0, 8, 8, 32, nullptr); }},
      {text, [&] { orvane::cuda::nn::Conv2d3x3NhwcCutlassBiasRelu(p, nullptr, p, p, 1, 8, 8, 32, nullptr); }},
      // 4096 × 4096 × 32 floats is 2^31 bytes, one more than the library's operands may span.
      {"CUTLASS Conv2d can_implement: Error Invalid Problem",
       [&] { orvane::cuda::nn::Conv2d3x3NhwcCutlassBiasRelu(p, p, p, p, 1, 4096, 4096, 32, nullptr); }},
      {"CUTLASS Conv2d can_implement: Error Invalid Problem",
       [&] { orvane::cuda::nn::Conv2d3x3NhwcCutlassBiasRelu(p, p, p, p, 2, 4096, 2048, 32, nullptr); }},
  });
  // The size limit is checked before the launch and counts the whole batch: 2 × 4096 × 2048 pixels
  // are refused just like 1 × 4096 × 4096.
  EXPECT_TRUE(orvane::fake_cuda::Launches().empty());
  // One row less fits; the launch is made to fail here so that nothing that large runs.
  orvane::fake_cuda::FailCall("ImplicitGemmConv3x3FpropKernel", cudaErrorLaunchOutOfResources);
  // 4095 · 4096 · 32 floats are 2^31 - 524288 bytes, which passes the size check. The launch error
  // then comes back as the library status text, not as the runtime's own message.
  EXPECT_EQ(ErrorOf([&] { orvane::cuda::nn::Conv2d3x3NhwcCutlassBiasRelu(p, p, p, p, 1, 4095, 4096, 32, nullptr); }),
            "CUTLASS Conv2d launch: Error Internal");
  const auto calls = orvane::fake_cuda::Calls();
  EXPECT_EQ(calls.back().api, "cudaLaunchKernel");
  // The failed launch is still recorded, so its geometry can be read without running it. The
  // output has 4093 · 4094 = 16756742 pixels, which rounds up to 130913 tiles of 128.
  EXPECT_EQ(calls.back().grid.x, (4093u * 4094u + 127u) / 128u);
}

}  // namespace
