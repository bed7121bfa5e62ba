// Transposed convolution: output sizes, validation texts in order, the unpack-mosaic and direct
// kernels against a scatter-form reference.
#include <orvane/cuda/nn/conv_transpose2d.h>

#include "orvane/testing/error_of.h"
#include "support/error_cases.h"
#include "support/fake_device.h"

#include <gtest/gtest.h>

namespace {

using gpukernelkit_test::FakeDevice;
using gpukernelkit_test::Out;
using gpukernelkit_test::Pattern;
using orvane::cuda::nn::ConvTranspose2dOutputSize;
using orvane::cuda::nn::ConvTranspose2dParams;
using orvane::cuda::nn::DeviceTensor;
using orvane::fake_cuda::LaunchedKernelNames;
using orvane::testing::ErrorOf;
using Names = std::vector<std::string>;

// Sets channels, groups, kernel and stride; padding, dilation, output padding and the weight and
// bias pointers keep the struct's defaults, so a test that needs them assigns them afterwards. All
// seven arguments are ints, so a swapped pair compiles without complaint.
ConvTranspose2dParams Params(int cin, int cout, int groups, int kh, int kw, int sh, int sw) {
  ConvTranspose2dParams p;
  p.in_channels = cin;
  p.out_channels = cout;
  p.groups = groups;
  p.kernel_h = kh;
  p.kernel_w = kw;
  p.stride_h = sh;
  p.stride_w = sw;
  return p;
}

// Every input element scatters into the outputs its taps reach.
std::vector<float> Reference(const ConvTranspose2dParams& p, int n, int hin, int win, const std::vector<float>& in,
                             const std::vector<float>& weight, const std::vector<float>* bias) {
  // The output extents come from the library's own size functions, so this reference can't reveal
  // a wrong size rule; the size test below does that with literal numbers.
  const int ho = orvane::cuda::nn::ConvTranspose2dOutputHeight(hin, p);
  const int wo = orvane::cuda::nn::ConvTranspose2dOutputWidth(win, p);
  const int cin_g = p.in_channels / p.groups, cout_g = p.out_channels / p.groups;
  // Sums are kept in double and rounded to float once at the end, which keeps the reference's own
  // rounding error small. The cast on n comes first so that the whole product is formed in
  // std::size_t.
  std::vector<double> acc(static_cast<std::size_t>(n) * p.out_channels * ho * wo, 0.0);
  for (int b = 0; b < n; ++b)
    for (int i = 0; i < p.in_channels; ++i)
      for (int iy = 0; iy < hin; ++iy)
        for (int ix = 0; ix < win; ++ix) {
          // Flat NCHW index, built up from the batch inwards.
          const float v = in[((static_cast<std::size_t>(b) * p.in_channels + i) * hin + iy) * win + ix];
          // Input channels are split into consecutive groups, and a group feeds its own run of
          // cout_g outputs. With 12 inputs, 3 outputs and 3 groups, cin_g is 4 and cout_g is 1, so
          // input channel 5 is in group 1 and writes output channel 1.
          const int g = i / cin_g;
          for (int og = 0; og < cout_g; ++og)
            for (int ky = 0; ky < p.kernel_h; ++ky)
              for (int kx = 0; kx < p.kernel_w; ++kx) {
                // Stride spreads the input positions apart, dilation spreads the taps, and padding
                // shifts the result towards the origin, which crops the border. With stride 2, pad
                // 1 and dilation 2, iy 0 and ky 0 give row -1, which the bounds check drops, while
                // ky 1 gives row 1.
                const int oy = iy * p.stride_h - p.pad_h + ky * p.dilation;
                const int ox = ix * p.stride_w - p.pad_w + kx * p.dilation;
                if (oy < 0 || oy >= ho || ox < 0 || ox >= wo) continue;
                const int o = g * cout_g + og;
                // The weight is laid out as [in_channels, out_channels / groups, kernel_h,
                // kernel_w], so it is indexed by the full input channel i but by the output
                // channel og within its group.
                acc[((static_cast<std::size_t>(b) * p.out_channels + o) * ho + oy) * wo + ox] +=
                    double(v) *
                    weight[((static_cast<std::size_t>(i) * cout_g + og) * p.kernel_h + ky) * p.kernel_w + kx];
              }
        }
  std::vector<float> out(acc.size());
  for (std::size_t k = 0; k < acc.size(); ++k) {
    // Recovers the output channel from the flat index: dividing by the plane size gives b *
    // out_channels + o, and the remainder drops the batch. With 8x8 planes and 3 channels, k = 200
    // gives 200 / 64 = 3 and 3 % 3 = 0, channel 0 of the second image.
    const int o = static_cast<int>((k / (static_cast<std::size_t>(ho) * wo)) % p.out_channels);
    out[k] = static_cast<float>(acc[k] + (bias ? (*bias)[o] : 0.0f));
  }
  return out;
}

// The valid rows follow (in - 1) * stride - 2 * pad + dilation * (kernel - 1) + output_padding +
// 1. For {5, 1, 2, 3, 2, 1} that is 8 - 2 + 4 + 1 + 1 = 12.
TEST(ConvTranspose2dOutputSizeTest, RuleAndInvalidArguments) {
  struct Case {
    int in, pad, dilation, kernel, stride, output_padding, expected;
  };
  // Rejected arguments give -1, among them an output padding of 2 at stride 2, where 1 is still
  // accepted. A negative result of valid arguments is not clamped: the last row computes 0 - 4 + 0
  // + 0 + 1 = -3, so callers have to test for non-positive sizes and not just for -1.
  const Case cases[] = {
      {4, 0, 1, 2, 2, 0, 8},  {4, 0, 1, 2, 2, 2, -1},  {4, 0, 1, 2, 2, 1, 9},   {5, 1, 2, 3, 2, 1, 12},
      {1, 0, 1, 1, 1, 0, 1},  {-1, 0, 1, 2, 2, 0, -1}, {4, -1, 1, 2, 2, 0, -1}, {4, 0, 0, 2, 2, 0, -1},
      {4, 0, 1, 0, 2, 0, -1}, {4, 0, 1, 2, 0, 0, -1},  {4, 0, 1, 2, 2, -1, -1}, {1, 2, 1, 1, 1, 0, -3},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ConvTranspose2dOutputSize(c.in, c.pad, c.dilation, c.kernel, c.stride, c.output_padding), c.expected)
        << c.in << " " << c.pad << " " << c.kernel << " " << c.stride << " " << c.output_padding;
}

TEST(ConvTranspose2dChoiceTest, OnlyTheExactPackedShapeUsesTheUnpackKernel) {
  const ConvTranspose2dParams special = Params(12, 3, 3, 2, 2, 2, 2);
  EXPECT_TRUE(orvane::cuda::nn::IsUnpackMosaicConvTranspose(special));
  // Works on a copy of the special shape, so each expectation departs from it in a single field
  // and names that field as the reason for the refusal.
  const auto changed = [&](auto change) {
    ConvTranspose2dParams p = special;
    change(p);
    return orvane::cuda::nn::IsUnpackMosaicConvTranspose(p);
  };
  EXPECT_FALSE(changed([](auto& p) { p.groups = 1; }));
  EXPECT_FALSE(changed([](auto& p) { p.pad_w = 1; }));
  EXPECT_FALSE(changed([](auto& p) { p.output_padding_h = 1; }));
  EXPECT_FALSE(changed([](auto& p) { p.dilation = 2; }));
  EXPECT_FALSE(changed([](auto& p) { p.stride_w = 1; }));
  // 24 channels still divide by 3 groups, so this is a valid convolution that merely lacks the
  // four inputs per output of the packed layout.
  EXPECT_FALSE(changed([](auto& p) { p.in_channels = 24; }));
}

class ConvTranspose2dTest : public ::testing::Test {
 protected:
  // Runs one convolution on the fake device and checks both which kernel was launched and what it
  // computed. Weight and bias pointers in shape are ignored: they are replaced here by freshly
  // uploaded patterns, whose host copies go to Reference.
  void RunAndCompare(const ConvTranspose2dParams& shape, int n, int hin, int win, bool with_bias, const char* kernel) {
    const int ho = orvane::cuda::nn::ConvTranspose2dOutputHeight(hin, shape);
    const int wo = orvane::cuda::nn::ConvTranspose2dOutputWidth(win, shape);
    const std::vector<float> in = Pattern(static_cast<std::size_t>(n) * shape.in_channels * hin * win, 0.41f);
    const std::vector<float> weight = Pattern(static_cast<std::size_t>(shape.in_channels) *
                                                  (shape.out_channels / shape.groups) * shape.kernel_h * shape.kernel_w,
                                              0.77f, 0.5f);
    const std::vector<float> bias = Pattern(static_cast<std::size_t>(shape.out_channels), 1.1f, 0.9f);
    ConvTranspose2dParams p = shape;
    p.weight = device_.Upload(weight);
    p.bias = with_bias ? device_.Upload(bias) : nullptr;
    DeviceTensor tin = device_.Tensor(in, {n, shape.in_channels, hin, win});
    DeviceTensor tout = device_.Empty({n, shape.out_channels, ho, wo});
    // Drops calls recorded so far, so a test may call this helper twice and still see a single
    // kernel name per run.
    orvane::fake_cuda::ClearCalls();
    orvane::cuda::nn::ConvTranspose2d(tin, tout, p, nullptr, nullptr);
    // Comparing the whole list also fails if a second kernel is launched.
    EXPECT_EQ(LaunchedKernelNames(), Names{kernel});
    // Compared with a tolerance because the reference accumulates in double and may round
    // differently from the kernel.
    gpukernelkit_test::ExpectNear(FakeDevice::Download(tout),
                                  Reference(shape, n, hin, win, in, weight, with_bias ? &bias : nullptr));
  }

  FakeDevice device_;
};

TEST_F(ConvTranspose2dTest, PackedTwelveChannelsUnpackToATwiceLargerMosaic) {
  RunAndCompare(Params(12, 3, 3, 2, 2, 2, 2), 1, 4, 4, true, "ConvTransposeUnpackMosaickKernel");
  // Two images of 3x5 without bias become 6x10; unequal height and width expose swapped extents,
  // and the second image exposes a wrong batch offset.
  RunAndCompare(Params(12, 3, 3, 2, 2, 2, 2), 2, 3, 5, false, "ConvTransposeUnpackMosaickKernel");
}

TEST_F(ConvTranspose2dTest, TheSameShapesUngroupedGoThroughTheDirectKernel) {
  // Without groups, every output sums over all 12 inputs, so the weight holds 12 * 3 * 2 * 2 = 144
  // values instead of the 48 of the grouped case.
  RunAndCompare(Params(12, 3, 1, 2, 2, 2, 2), 1, 4, 4, true, "ConvTranspose2dDirectKernel");
}

// Height is (3 - 1) * 2 - 2 + 4 + 1 + 1 = 8 and width is (4 - 1) * 3 + 2 + 2 + 1 = 14. Taps reach
// column 11 at most, which leaves columns 12 and 13 to the bias.
TEST_F(ConvTranspose2dTest, GroupedDilatedPaddedWithOutputPadding) {
  ConvTranspose2dParams p = Params(4, 6, 2, 3, 2, 2, 3);
  p.pad_h = 1;
  p.dilation = 2;
  p.output_padding_h = 1;
  p.output_padding_w = 2;  // the last columns are reached by no input: bias alone
  RunAndCompare(p, 2, 3, 4, true, "ConvTranspose2dDirectKernel");
}

TEST_F(ConvTranspose2dTest, ValidationInOrder) {
  DeviceTensor in = device_.Tensor(Pattern(12 * 16), {1, 12, 4, 4});
  DeviceTensor out = device_.Empty({1, 3, 8, 8});
  ConvTranspose2dParams good = Params(12, 3, 3, 2, 2, 2, 2);
  // 12 inputs, one output per group and a 2x2 kernel make 48 weights.
  good.weight = device_.Upload(Pattern(48));
  // Returns a changed copy of the valid parameters, so one case can't leak its fault into the
  // next.
  const auto with = [&](auto change) {
    ConvTranspose2dParams p = good;
    change(p);
    return p;
  };
  // The copy points at the same data as in; the last stride alone is altered, to break contiguity.
  DeviceTensor strided = in;
  strided.strides[3] = 2;
  // Cases pair a faulty call with the text it must throw, listed in the order of the checks. The
  // unqualified ConvTranspose2d calls are found by argument-dependent lookup through their
  // argument types.
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[&] {
         ConvTranspose2d(Out(DeviceTensor::Contiguous(in.data, {12, 4, 4})), out, good, nullptr, nullptr);
       },
       "ConvTranspose2d: tensor must be rank-4 NCHW"},
      {[&] {
         ConvTranspose2d(Out(DeviceTensor::Contiguous(nullptr, {1, 12, 4, 4})), out, good, nullptr, nullptr);
       },
       "ConvTranspose2d: null data pointer"},
      {[&] { ConvTranspose2d(strided, out, good, nullptr, nullptr); },
       "ConvTranspose2d: tensor must be contiguous NCHW"},
      {[&] {
         ConvTranspose2d(in, Out(DeviceTensor::Contiguous(nullptr, {1, 3, 8, 8})), good, nullptr, nullptr);
       },
       "ConvTranspose2d: null data pointer"},
      {[&] { ConvTranspose2d(in, out, with([](auto& p) { p.out_channels = 0; }), nullptr, nullptr); },
       "ConvTranspose2d: invalid channel counts"},
      {[&] { ConvTranspose2d(in, out, with([](auto& p) { p.kernel_w = 0; }), nullptr, nullptr); },
       "ConvTranspose2d: invalid kernel/stride"},
      {[&] { ConvTranspose2d(in, out, with([](auto& p) { p.pad_w = -1; }), nullptr, nullptr); },
       "ConvTranspose2d: negative padding"},
      {[&] { ConvTranspose2d(in, out, with([](auto& p) { p.output_padding_h = -1; }), nullptr, nullptr); },
       "ConvTranspose2d: negative output_padding"},
      {[&] { ConvTranspose2d(in, out, with([](auto& p) { p.dilation = 0; }), nullptr, nullptr); },
       "ConvTranspose2d: dilation must be >= 1"},
      {[&] { ConvTranspose2d(in, out, with([](auto& p) { p.groups = 0; }), nullptr, nullptr); },
       "ConvTranspose2d: groups must be >= 1"},
      {[&] { ConvTranspose2d(in, out, with([](auto& p) { p.groups = 5; }), nullptr, nullptr); },
       "ConvTranspose2d: in/out channels must be divisible by groups"},
      {[&] { ConvTranspose2d(in, out, with([](auto& p) { p.weight = nullptr; }), nullptr, nullptr); },
       "ConvTranspose2d: null weight pointer"},
      {[&] { ConvTranspose2d(in, out, with([](auto& p) { p.in_channels = 24; }), nullptr, nullptr); },
       "ConvTranspose2d: input channels mismatch params.in_channels"},
      {[&] {
         // This view claims twice the 192 floats that out was allocated for, which does no harm as
         // long as the mismatch throws before any element is touched. The same holds for the
         // six-channel view in the next case.
         ConvTranspose2d(in, Out(DeviceTensor::Contiguous(out.data, {2, 3, 8, 8})), good, nullptr, nullptr);
       },
       "ConvTranspose2d: batch mismatch between input and output"},
      {[&] {
         ConvTranspose2d(in, Out(DeviceTensor::Contiguous(out.data, {1, 6, 8, 8})), good, nullptr, nullptr);
       },
       "ConvTranspose2d: output channels mismatch params.out_channels"},
      {[&] { ConvTranspose2d(in, out, with([](auto& p) { p.output_padding_w = 2; }), nullptr, nullptr); },
       "ConvTranspose2d: non-positive output spatial size"},
      {[&] {
         ConvTranspose2d(in, Out(DeviceTensor::Contiguous(out.data, {1, 3, 8, 7})), good, nullptr, nullptr);
       },
       "ConvTranspose2d: output spatial size mismatch (expected 8x8, got 8x7)"},
  };
  // For output_padding_w = 2 the size rule gives -1, which also differs from the 8 columns of out;
  // the expected text therefore shows that non-positive sizes are reported before mismatched ones.
  for (const auto& [call, text] : cases) EXPECT_EQ(ErrorOf(call), text);
  // Covers the whole table: validation has to finish before the first launch.
  EXPECT_TRUE(LaunchedKernelNames().empty());
}

// An injected launch error must come out as the kernel's name, the word launch and the runtime's
// own error text, on both kernel paths.
TEST_F(ConvTranspose2dTest, LaunchFailuresCarryTheKernelName) {
  DeviceTensor in = device_.Tensor(Pattern(12 * 4), {1, 12, 2, 2});
  DeviceTensor out = device_.Empty({1, 3, 4, 4});
  ConvTranspose2dParams p = Params(12, 3, 3, 2, 2, 2, 2);
  p.weight = device_.Upload(Pattern(48));
  orvane::fake_cuda::FailCall("ConvTransposeUnpackMosaickKernel", cudaErrorLaunchFailure);
  EXPECT_EQ(ErrorOf([&] { orvane::cuda::nn::ConvTranspose2d(in, out, p, nullptr, nullptr); }),
            "ConvTransposeUnpackMosaickKernel launch: unspecified launch failure");
  // Dropping the groups moves the same tensors to the direct kernel, which needs the larger weight
  // of 12 * 3 * 2 * 2 values.
  p.groups = 1;
  p.weight = device_.Upload(Pattern(144));
  orvane::fake_cuda::FailCall("ConvTranspose2dDirectKernel", cudaErrorLaunchFailure);
  EXPECT_EQ(ErrorOf([&] { orvane::cuda::nn::ConvTranspose2d(in, out, p, nullptr, nullptr); }),
            "ConvTranspose2dDirectKernel launch: unspecified launch failure");
}

}  // namespace
