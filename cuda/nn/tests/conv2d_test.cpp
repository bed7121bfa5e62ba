// Conv2d and Conv2dBiasRelu on the fake runtime: validation texts in order, and every kernel
// family against the host reference, with its launch.
#include <orvane/cuda/nn/conv2d.h>

#include "orvane/testing/error_of.h"
#include "support/conv_reference.h"
#include "support/error_cases.h"
#include "support/fake_device.h"

#include <gtest/gtest.h>

namespace {

using gpukernelkit_test::ConvShape;
using gpukernelkit_test::ExpectErrors;
using gpukernelkit_test::FakeDevice;
using gpukernelkit_test::Out;
using gpukernelkit_test::Pattern;
using orvane::cuda::nn::Conv2dParams;
using orvane::cuda::nn::DeviceTensor;
using orvane::fake_cuda::LaunchedKernelNames;
using orvane::testing::ErrorOf;
using Names = std::vector<std::string>;

// Carries the reference's shape over to the parameters of the real call, so that both sides
// compute the same convolution. groups is left at its default, because ConvShape has no such
// field.
Conv2dParams ParamsOf(const ConvShape& s, const float* weight, const float* bias) {
  Conv2dParams p;
  p.in_channels = s.cin;
  p.out_channels = s.cout;
  p.kernel_h = s.kernel_h;
  p.kernel_w = s.kernel_w;
  p.stride_h = s.stride_h;
  p.stride_w = s.stride_w;
  p.pad_h = s.pad_h;
  p.pad_w = s.pad_w;
  p.dilation = s.dilation;
  p.weight = weight;
  p.bias = bias;
  return p;
}

class Conv2dTest : public ::testing::Test {
 protected:
  // Runs Conv2d or Conv2dBiasRelu on `s` and compares with the reference; returns the kernel names.
  Names RunAndCompare(const ConvShape& s, bool with_bias, bool relu) {
    const std::vector<float> in = Pattern(static_cast<std::size_t>(s.n) * s.cin * s.h * s.w, 0.37f);
    const std::vector<float> weight =
        Pattern(static_cast<std::size_t>(s.cout) * s.cin * s.kernel_h * s.kernel_w, 0.91f, 0.3f);
    const std::vector<float> bias = Pattern(static_cast<std::size_t>(s.cout), 1.3f, 0.7f);
    DeviceTensor tin = device_.Tensor(in, {s.n, s.cin, s.h, s.w});
    DeviceTensor tout = device_.Empty({s.n, s.cout, s.Ho(), s.Wo()});
    // A null bias pointer is how a convolution without bias is requested, and the reference below
    // is given nullptr under the same condition.
    const Conv2dParams p = ParamsOf(s, device_.Upload(weight), with_bias ? device_.Upload(bias) : nullptr);
    // The clear comes after the uploads and right before the call, so the names returned belong to
    // this convolution alone.
    orvane::fake_cuda::ClearCalls();
    if (relu)
      orvane::cuda::nn::Conv2dBiasRelu(tin, tout, p, nullptr, nullptr);
    else
      orvane::cuda::nn::Conv2d(tin, tout, p, nullptr, nullptr);
    // The comparison allows a tolerance: the kernels may add up the products in another order than
    // the reference, and float sums depend on that order.
    gpukernelkit_test::ExpectNear(FakeDevice::Download(tout),
                                  gpukernelkit_test::ReferenceConv2d(s, in, weight, with_bias ? &bias : nullptr, relu));
    return LaunchedKernelNames();
  }

  FakeDevice device_;
};

TEST_F(Conv2dTest, EveryKernelFamilyMatchesTheReference) {
  struct Case {
    const char* what;
    ConvShape shape;
    bool bias, relu;
    const char* kernel;
  };
  // The shapes sit on the borders between families and leave tiles partly filled. With 12 outputs,
  // 32 inputs take the small-output kernel but 20 inputs the tiled one, and 24 inputs move to the
  // tiled one at 16 outputs. In the tile 16 case 20 outputs split into 16 + 4. The 2x2 case has 7
  // rows, so its last row is not covered by any window. The strided, dilated case gives floor(8 /
  // 2) + 1 = 5 rows and floor(8 / 3) + 1 = 3 columns.
  const Case cases[] = {
      {"pointwise 24 to 3", {2, 24, 5, 7, 3, 1, 1, 1, 1, 0, 0, 1}, true, true, "Conv2d1x1SmallCoutKernel<3>"},
      {"pointwise 32 to 12", {1, 32, 4, 9, 12, 1, 1, 1, 1, 0, 0, 1}, true, false, "Conv2d1x1SmallCoutKernel<12>"},
      {"pointwise tiled 20 to 12",
       {2, 20, 5, 9, 12, 1, 1, 1, 1, 0, 0, 1},
       true,
       true,
       "Conv2d1x1TiledKernel<32, 8, 16>"},
      {"pointwise tiled 24 to 16",
       {1, 24, 8, 8, 16, 1, 1, 1, 1, 0, 0, 1},
       false,
       false,
       "Conv2d1x1TiledKernel<32, 8, 16>"},
      {"2x2 stride 2 packing", {1, 3, 7, 8, 12, 2, 2, 2, 2, 0, 0, 1}, true, false, "Conv2d2x2s2Kernel"},
      {"3x3 tile 16 with a partial tile",
       {2, 11, 11, 19, 20, 3, 3, 1, 1, 0, 0, 1},
       true,
       true,
       "Conv2d3x3s1TiledKernel<8, 16, 16, 8>"},
      {"3x3 tile 8", {1, 3, 12, 10, 4, 3, 3, 1, 1, 0, 0, 1}, false, false, "Conv2d3x3s1TiledKernel<8, 16, 8, 8>"},
      {"3x3 tile 24", {1, 24, 10, 20, 24, 3, 3, 1, 1, 0, 0, 1}, true, true, "Conv2d3x3s1TiledKernel<8, 16, 24, 8>"},
      {"3x3 tile 32, two tiles",
       {1, 9, 9, 9, 40, 3, 3, 1, 1, 0, 0, 1},
       true,
       true,
       "Conv2d3x3s1TiledKernel<8, 16, 32, 8>"},
      {"3x3 padded", {1, 4, 6, 7, 5, 3, 3, 1, 1, 1, 1, 1}, true, true, "Conv2dDirectKernel"},
      {"5x3 strided dilated", {2, 3, 13, 11, 4, 5, 3, 2, 3, 2, 1, 2}, true, false, "Conv2dDirectKernel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The expected list has one entry, so a second launch would fail the test as surely as a wrong
    // kernel. The names here include the template arguments, which tell the tile sizes apart.
    EXPECT_EQ(RunAndCompare(c.shape, c.bias, c.relu), Names{c.kernel});
  }
}

TEST_F(Conv2dTest, ValidationInOrderUnderEachName) {
  const ConvShape s{1, 2, 6, 6, 3, 3, 3, 1, 1, 0, 0, 1};
  DeviceTensor in = device_.Tensor(Pattern(72), {1, 2, 6, 6});
  DeviceTensor out = device_.Empty({1, 3, 4, 4});
  float* weight = device_.Upload(Pattern(54));
  const Conv2dParams good = ParamsOf(s, weight, nullptr);
  DeviceTensor rank3 = DeviceTensor::Contiguous(in.data, {2, 6, 6});
  DeviceTensor null_data = DeviceTensor::Contiguous(nullptr, {1, 2, 6, 6});
  DeviceTensor strided = in;
  // A contiguous row stride would be 6; the shape and data pointer stay valid.
  strided.strides[2] = 7;
  // Each change is made on a fresh copy of good, so one case cannot leak into the next.
  const auto with = [&](auto change) {
    Conv2dParams p = good;
    change(p);
    return p;
  };
  // A case receives the function to call as an argument. That lets one table run against both
  // entry points, with the suffix joined to whichever name is being tested.
  struct Case {
    std::string suffix;
    std::function<void(const std::function<void(const DeviceTensor&, DeviceTensor&, const Conv2dParams&)>&)> run;
  };
  // Several cases break more than one rule and so fix the order. null_data used as the output also
  // has the wrong channels and size, yet the null text is due. in_channels = 0 also disagrees with
  // the 2 channels of the input, but the count check speaks first. Setting it to 3 is a legal
  // count and reaches the mismatch text.
  const std::vector<Case> cases = {
      {": tensor must be rank-4 NCHW", [&](auto f) { f(rank3, out, good); }},
      {": null data pointer", [&](auto f) { f(null_data, out, good); }},
      {": tensor must be contiguous NCHW", [&](auto f) { f(strided, out, good); }},
      {": tensor must be rank-4 NCHW", [&](auto f) { f(in, rank3, good); }},
      {": null data pointer", [&](auto f) { f(in, null_data, good); }},
      {": invalid channel counts", [&](auto f) { f(in, out, with([](Conv2dParams& p) { p.in_channels = 0; })); }},
      {": invalid kernel/stride", [&](auto f) { f(in, out, with([](Conv2dParams& p) { p.stride_w = 0; })); }},
      {": negative padding", [&](auto f) { f(in, out, with([](Conv2dParams& p) { p.pad_h = -1; })); }},
      {": dilation must be >= 1", [&](auto f) { f(in, out, with([](Conv2dParams& p) { p.dilation = 0; })); }},
      {": groups != 1 not supported in Phase 2 (use Phase 3 for grouped ConvTranspose)",
       [&](auto f) { f(in, out, with([](Conv2dParams& p) { p.groups = 2; })); }},
      {": null weight pointer", [&](auto f) { f(in, out, with([](Conv2dParams& p) { p.weight = nullptr; })); }},
      {": input channels mismatch params.in_channels",
       [&](auto f) { f(in, out, with([](Conv2dParams& p) { p.in_channels = 3; })); }},
      {": batch mismatch between input and output",
       [&](auto f) {
         // The output parameter is a non-const reference and cannot bind to a temporary, so the
         // tensor goes through Out. Its shape claims more elements than the buffer has, which is
         // harmless only because the call is rejected.
         f(in, Out(DeviceTensor::Contiguous(out.data, {2, 3, 4, 4})), good);
       }},
      {": output channels mismatch params.out_channels",
       [&](auto f) { f(in, out, with([](Conv2dParams& p) { p.out_channels = 4; })); }},
      {": output spatial size mismatch (expected 4x4, got 4x5)",
       [&](auto f) {
         f(in, Out(DeviceTensor::Contiguous(out.data, {1, 3, 4, 5})), good);
       }},
  };
  for (const char* name : {"Conv2d", "Conv2dBiasRelu"}) {
    // Conv2d and Conv2dBiasRelu are wrapped in one signature that the cases can call. The bias is
    // null in both, so Conv2dBiasRelu must accept that and get as far as each check.
    const std::function<void(const DeviceTensor&, DeviceTensor&, const Conv2dParams&)> call =
        [&](const DeviceTensor& a, DeviceTensor& b, const Conv2dParams& p) {
          if (std::string(name) == "Conv2d")
            orvane::cuda::nn::Conv2d(a, b, p, nullptr, nullptr);
          else
            orvane::cuda::nn::Conv2dBiasRelu(a, b, p, nullptr, nullptr);
        };
    for (const Case& c : cases) EXPECT_EQ(ErrorOf([&] { c.run(call); }), name + c.suffix);
  }
  // Checked once after both rounds: no rejected call under either name may have launched a kernel.
  EXPECT_TRUE(LaunchedKernelNames().empty());
}

TEST_F(Conv2dTest, OutputSizeErrorsOfTheSpecialShapes) {
  // A 1 × 1 input under a 2×2 stride-2 kernel has no output; a 5 × 5 output where 6 × 6 is due.
  ConvShape s{1, 1, 1, 1, 1, 2, 2, 2, 2, 0, 0, 1};
  DeviceTensor pixel = device_.Tensor(Pattern(1), {1, 1, 1, 1});
  DeviceTensor out = device_.Empty({1, 1, 1, 1});
  const Conv2dParams p = ParamsOf(s, device_.Upload(Pattern(4)), nullptr);
  // The output rule gives floor(-1 / 2) + 1 = 0 here. That has its own message, which must come
  // before the comparison with the 1 × 1 output tensor.
  EXPECT_EQ(ErrorOf([&] { orvane::cuda::nn::Conv2d(pixel, out, p, nullptr, nullptr); }),
            "Conv2d: non-positive output spatial size");
  // Reusing s is fine because p already holds its own copy of the earlier values.
  s = ConvShape{1, 1, 8, 8, 1, 3, 3, 1, 1, 0, 0, 1};
  DeviceTensor in = device_.Tensor(Pattern(64), {1, 1, 8, 8});
  DeviceTensor small = device_.Empty({1, 1, 5, 5});
  const Conv2dParams p3 = ParamsOf(s, device_.Upload(Pattern(9)), nullptr);
  // 8 - 3 + 1 = 6 in each direction. The message gives the computed size first and then the one of
  // the tensor, height before width.
  EXPECT_EQ(ErrorOf([&] { orvane::cuda::nn::Conv2dBiasRelu(in, small, p3, nullptr, nullptr); }),
            "Conv2dBiasRelu: output spatial size mismatch (expected 6x6, got 5x5)");
}

TEST_F(Conv2dTest, LaunchFailuresCarryTheKernelName) {
  // One small shape for each kernel family. The last two differ only in padding, and that alone
  // moves a 3×3 convolution from the tiled kernel to the direct one.
  const std::pair<ConvShape, const char*> cases[] = {
      {{1, 24, 2, 2, 3, 1, 1, 1, 1, 0, 0, 1}, "Conv2d1x1SmallCoutKernel"},
      {{1, 4, 2, 2, 4, 1, 1, 1, 1, 0, 0, 1}, "Conv2d1x1TiledKernel"},
      {{1, 2, 4, 4, 2, 2, 2, 2, 2, 0, 0, 1}, "Conv2d2x2s2Kernel"},
      {{1, 2, 4, 4, 2, 3, 3, 1, 1, 0, 0, 1}, "Conv2d3x3s1TiledKernel"},
      {{1, 2, 4, 4, 2, 3, 3, 1, 1, 1, 1, 1}, "Conv2dDirectKernel"},
  };
  for (const auto& [s, kernel] : cases) {
    DeviceTensor in = device_.Tensor(Pattern(static_cast<std::size_t>(s.cin) * s.h * s.w), {1, s.cin, s.h, s.w});
    DeviceTensor out = device_.Empty({1, s.cout, s.Ho(), s.Wo()});
    const Conv2dParams p = ParamsOf(
        s, device_.Upload(Pattern(static_cast<std::size_t>(s.cout) * s.cin * s.kernel_h * s.kernel_w)), nullptr);
    // Failing the launch call itself, not a kernel by name, lets one line serve every family. The
    // family that ran is then visible only in the error text, which uses the base name without
    // template arguments.
    orvane::fake_cuda::FailCall("cudaLaunchKernel", cudaErrorLaunchOutOfResources);
    EXPECT_EQ(ErrorOf([&] { orvane::cuda::nn::Conv2d(in, out, p, nullptr, nullptr); }),
              std::string(kernel) + " launch: too many resources requested for launch");
  }
}

}  // namespace
