// Centred spatial crops: offsets, the identity copy, the crop kernel and the views.
#include <orvane/cuda/nn/layout_ops.h>

#include "orvane/testing/error_of.h"
#include "support/error_cases.h"
#include "support/fake_device.h"

#include <gtest/gtest.h>

namespace {

using gpukernelkit_test::ExpectErrors;
using gpukernelkit_test::FakeDevice;
using gpukernelkit_test::Out;
using gpukernelkit_test::Pattern;
using orvane::cuda::nn::ComputeCenterCropOffsets;
using orvane::cuda::nn::DeviceTensor;
using orvane::fake_cuda::LaunchedKernelNames;
using orvane::testing::ErrorOf;
using Names = std::vector<std::string>;

// Offsets are the halved difference rounded down: 5 to 2 leaves 3 pixels, one before the window
// and two after it. The result also carries the four sizes it was computed from.
TEST(CenterCropOffsetsTest, HalfTheDifferenceWithTheOddPixelOnTheFarSide) {
  struct Case {
    int src_h, src_w, dst_h, dst_w, offset_y, offset_x;
  };
  // The second row has different offsets per axis, so swapped axes would show. The last has a
  // target of zero, which is accepted and gives 7 / 2 = 3 and 6 / 2 = 3.
  const Case cases[] = {{5, 5, 2, 2, 1, 1}, {5, 8, 2, 3, 1, 2}, {4, 4, 4, 4, 0, 0}, {7, 6, 0, 0, 3, 3}};
  for (const Case& c : cases) {
    const auto o = ComputeCenterCropOffsets(c.src_h, c.src_w, c.dst_h, c.dst_w);
    EXPECT_EQ(o.offset_y, c.offset_y);
    EXPECT_EQ(o.offset_x, c.offset_x);
    EXPECT_EQ(o.src_h, c.src_h);
    EXPECT_EQ(o.src_w, c.src_w);
    EXPECT_EQ(o.dst_h, c.dst_h);
    EXPECT_EQ(o.dst_w, c.dst_w);
  }
  // A source height of -1 with a target of 1 is both negative and exceeded; the expected text
  // shows that the sign is tested first.
  ExpectErrors({
      {"ComputeCenterCropOffsets: target exceeds source spatial size", [] { ComputeCenterCropOffsets(4, 4, 5, 4); }},
      {"ComputeCenterCropOffsets: target exceeds source spatial size", [] { ComputeCenterCropOffsets(4, 4, 4, 5); }},
      {"ComputeCenterCropOffsets: negative size", [] { ComputeCenterCropOffsets(-1, 4, 1, 1); }},
      {"ComputeCenterCropOffsets: negative size", [] { ComputeCenterCropOffsets(4, 4, 1, -1); }},
  });
}

// Each test gets a new fixture object, and with it its own fake device for the tensors.
class CenterCropTest : public ::testing::Test {
 protected:
  FakeDevice device_;
};

// The cases follow the order of the checks. Asking for height 6 breaks two rules, exceeding the
// source and not matching the 3 by 3 output, and the expected text fixes that the offsets are
// computed before the output shape is compared.
TEST_F(CenterCropTest, ValidationInOrder) {
  DeviceTensor in = device_.Tensor(Pattern(2 * 5 * 5), {1, 2, 5, 5});
  DeviceTensor out = device_.Empty({1, 2, 3, 3});
  DeviceTensor strided_out = out;
  // Only the innermost stride changes; shape and data stay valid, so contiguity is the one rule
  // this tensor breaks.
  strided_out.strides[3] = 2;
  ExpectErrors({
      {"CenterCropSpatial: tensor must be rank-4 NCHW",
       [&] {
         CenterCropSpatial(DeviceTensor::Contiguous(in.data, {2, 5, 5}), out, 3, 3, nullptr);
       }},
      {"CenterCropSpatial: null data",
       [&] {
         CenterCropSpatial(DeviceTensor::Contiguous(nullptr, {1, 2, 5, 5}), out, 3, 3, nullptr);
       }},
      {"CenterCropSpatial: out must be rank-4 with valid data",
       [&] {
         CenterCropSpatial(in, Out(DeviceTensor::Contiguous(nullptr, {1, 2, 3, 3})), 3, 3, nullptr);
       }},
      {"CenterCropSpatial: out must be contiguous", [&] { CenterCropSpatial(in, strided_out, 3, 3, nullptr); }},
      {"ComputeCenterCropOffsets: target exceeds source spatial size",
       [&] { CenterCropSpatial(in, out, 6, 3, nullptr); }},
      {"CenterCropSpatial: out shape must be [N, C, target_h, target_w]",
       [&] { CenterCropSpatial(in, out, 2, 3, nullptr); }},
      {"CenterCropLike spatial_ref: tensor must be rank-4 NCHW",
       [&] {
         CenterCropLike(in, DeviceTensor::Contiguous(out.data, {3, 3}), out, nullptr);
       }},
      {"CenterCropLike spatial_ref: null data",
       [&] {
         CenterCropLike(in, DeviceTensor::Contiguous(nullptr, {1, 2, 3, 3}), out, nullptr);
       }},
  });
  // The rejected calls must throw before launching a kernel.
  EXPECT_TRUE(LaunchedKernelNames().empty());
}

// When the target equals the source size and the input is contiguous, one plain memory copy
// replaces the kernel. The loop covers both forms: asynchronous on a given stream, synchronous on
// the null stream.
TEST_F(CenterCropTest, AnIdentityCropOfAContiguousTensorCopiesAndLaunchesNothing) {
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  const std::vector<float> host = Pattern(2 * 3 * 4);
  DeviceTensor in = device_.Tensor(host, {2, 1, 3, 4});
  for (cudaStream_t s : {stream, static_cast<cudaStream_t>(nullptr)}) {
    DeviceTensor out = device_.Empty({2, 1, 3, 4});
    // Cleared after the output is allocated, so that the crop's own call is the only one counted.
    orvane::fake_cuda::ClearCalls();
    CenterCropSpatial(in, out, 3, 4, s);
    const auto calls = orvane::fake_cuda::Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].api, s ? "cudaMemcpyAsync" : "cudaMemcpy");
    // 2·1·3·4 = 24 floats, 96 bytes, in a single copy.
    EXPECT_EQ(calls[0].bytes, host.size() * sizeof(float));
    EXPECT_EQ(FakeDevice::Download(out), host);
  }
  DeviceTensor out = device_.Empty({2, 1, 3, 4});
  // The injected failure must surface as an exception whose text tells the asynchronous copy from
  // the synchronous one tested next.
  orvane::fake_cuda::FailCall("cudaMemcpyAsync", cudaErrorLaunchFailure);
  EXPECT_EQ(ErrorOf([&] { CenterCropSpatial(in, out, 3, 4, stream); }),
            "CenterCropSpatial identity D2D async: unspecified launch failure");
  orvane::fake_cuda::FailCall("cudaMemcpy", cudaErrorLaunchFailure);
  EXPECT_EQ(ErrorOf([&] { CenterCropSpatial(in, out, 3, 4, nullptr); }),
            "CenterCropSpatial identity D2D: unspecified launch failure");
  cudaStreamDestroy(stream);
}

// Compares the kernel's output with a window gathered on the host from the full tensor, so that
// strides, offsets and channel start are all checked by value.
TEST_F(CenterCropTest, CropKernelReadsTheCentredWindowThroughTheStrides) {
  const std::vector<float> host = Pattern(2 * 3 * 7 * 6);
  DeviceTensor full = device_.Tensor(host, {2, 3, 7, 6});
  struct Case {
    const char* what;
    DeviceTensor in;
    int channel_offset;
    int th, tw;
  };
  // The views take channels 1 and 2 of 3, so consecutive images stay 126 floats apart where dense
  // ones would be 84. That is why the last case, though it crops nothing, still needs the kernel
  // instead of the copy.
  const Case cases[] = {
      {"dense", full, 0, 4, 3},
      {"channel view", orvane::cuda::nn::SliceChannelsView(full, 1, 2), 1, 4, 3},
      {"full size of a strided view", orvane::cuda::nn::SliceChannelsView(full, 1, 2), 1, 7, 6},
  };
  for (const Case& c : cases) {
    const int th = c.th, tw = c.tw;
    const int channels = static_cast<int>(c.in.shape[1]);
    DeviceTensor out = device_.Empty({2, channels, th, tw});
    orvane::fake_cuda::ClearCalls();
    CenterCropSpatial(c.in, out, th, tw, nullptr);
    EXPECT_EQ(LaunchedKernelNames(), (Names{"CenterCropSpatialKernel"})) << c.what;
    // Offsets are worked out here from the full 7 by 6 size, and the index below uses the full
    // tensor's three channels. In the channel view case, the first value of image 1 is ((1·3 + 0 +
    // 1)·7 + 0 + 1)·6 + 0 + 1 = 175.
    const int oy = (7 - th) / 2, ox = (6 - tw) / 2;
    std::vector<float> expected;
    for (int n = 0; n < 2; ++n)
      for (int ch = 0; ch < channels; ++ch)
        for (int y = 0; y < th; ++y)
          for (int x = 0; x < tw; ++x)
            expected.push_back(
                host[static_cast<std::size_t>(((n * 3 + ch + c.channel_offset) * 7 + y + oy) * 6 + x + ox)]);
    EXPECT_EQ(FakeDevice::Download(out), expected) << c.what;
  }
}

// The reference has other image and channel counts than the input, 3 and 7, which must not matter:
// only its height and width are used. Cropping 5 to 2 starts at row 1, column 1, so the first
// value is host[1·5 + 1] = host[6].
TEST_F(CenterCropTest, CropLikeTakesTheReferencesSize) {
  const std::vector<float> host = Pattern(5 * 5);
  DeviceTensor in = device_.Tensor(host, {1, 1, 5, 5});
  DeviceTensor ref = device_.Empty({3, 7, 2, 2});
  DeviceTensor out = device_.Empty({1, 1, 2, 2});
  CenterCropLike(in, ref, out, nullptr);
  EXPECT_EQ(FakeDevice::Download(out), (std::vector<float>{host[6], host[7], host[11], host[12]}));
}

// A target height of zero is valid and must cause neither a copy nor a launch.
TEST_F(CenterCropTest, EmptyOutputDoesNothing) {
  DeviceTensor in = device_.Tensor(Pattern(25), {1, 1, 5, 5});
  DeviceTensor out = device_.Empty({1, 1, 0, 2});
  out.data = in.data;  // data must be present even when nothing is written
  // Forgets the calls made while setting up the input, so that the final check sees only the crop.
  orvane::fake_cuda::ClearCalls();
  CenterCropSpatial(in, out, 0, 2, nullptr);
  EXPECT_TRUE(orvane::fake_cuda::Calls().empty());
}

// A view copies nothing: it moves the data pointer to the window's first element and reduces the
// two spatial extents.
TEST_F(CenterCropTest, ViewPointsAtTheCentredWindow) {
  DeviceTensor in = device_.Tensor(Pattern(2 * 7 * 6), {1, 2, 7, 6});
  const DeviceTensor view = CenterCropSpatialView(in, 4, 3);
  // The offsets are (7 - 4) / 2 = 1 and (6 - 3) / 2 = 1, so the pointer advances by one row of 6
  // plus one element, 7 floats.
  EXPECT_EQ(view.data, in.data + 1 * 6 + 1);
  EXPECT_EQ(view.shape[2], 4);
  EXPECT_EQ(view.shape[3], 3);
  // The strides must remain those of the source, as the window's rows still lie 6 floats apart and
  // its channels 42.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(view.strides[i], in.strides[i]);
  // The view has no output to check; its own tests cover rank and data, and the size errors carry
  // the name of the offset computation.
  ExpectErrors({
      {"CenterCropSpatialView: tensor must be rank-4 NCHW",
       [&] {
         CenterCropSpatialView(DeviceTensor::Contiguous(in.data, {7, 6}), 1, 1);
       }},
      {"CenterCropSpatialView: null data",
       [&] {
         CenterCropSpatialView(DeviceTensor::Contiguous(nullptr, {1, 2, 7, 6}), 1, 1);
       }},
      {"ComputeCenterCropOffsets: target exceeds source spatial size", [&] { CenterCropSpatialView(in, 8, 1); }},
      {"ComputeCenterCropOffsets: negative size", [&] { CenterCropSpatialView(in, -1, 1); }},
  });
}

}  // namespace
