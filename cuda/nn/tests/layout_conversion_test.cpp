// Interleaved ↔ planar conversions of tensors and OpenCV GPU matrices.
#include <orvane/cuda/gpu_mat_compat.h>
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
using orvane::cuda::nn::DeviceTensor;
using orvane::fake_cuda::LaunchedKernelNames;
using orvane::testing::ErrorOf;
using Names = std::vector<std::string>;

// Planar copy of dense interleaved data [n][h][w][c].
std::vector<float> ToPlanar(const std::vector<float>& hwc, int n, int h, int w, int c) {
  // The loops run in output order, so appending gives dense [n][c][h][w]. With n=2, h=3, w=4, c=5,
  // the element b=1, ch=2, y=1, x=3 is read from ((1*3+1)*4+3)*5+2 = 97.
  std::vector<float> out;
  for (int b = 0; b < n; ++b)
    for (int ch = 0; ch < c; ++ch)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) out.push_back(hwc[static_cast<std::size_t>(((b * h + y) * w + x) * c + ch)]);
  return out;
}

// Inverse of ToPlanar for dense data [n][c][h][w]. The sizes come in the order n, c, h, w here but
// n, h, w, c there, and swapping them by mistake still compiles.
std::vector<float> ToInterleaved(const std::vector<float>& nchw, int n, int c, int h, int w) {
  std::vector<float> out;
  for (int b = 0; b < n; ++b)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int ch = 0; ch < c; ++ch) out.push_back(nchw[static_cast<std::size_t>(((b * c + ch) * h + y) * w + x)]);
  return out;
}

class LayoutConversionTest : public ::testing::Test {
 protected:
  // The tests compare the whole list of launched kernels without clearing it first, so they rely
  // on each test starting with an empty one.
  FakeDevice device_;
};

TEST_F(LayoutConversionTest, PackRankThreeAndFourHwcToNchw) {
  const std::vector<float> host = Pattern(2 * 3 * 4 * 5);
  DeviceTensor hwc4 = device_.Tensor(host, {2, 3, 4, 5});
  DeviceTensor nchw4 = device_.Empty({2, 5, 3, 4});
  // The unqualified name is found through the namespace of its DeviceTensor argument; there is no
  // using declaration for it.
  PackHwcToNchw(hwc4, nchw4, nullptr);
  EXPECT_EQ(FakeDevice::Download(nchw4), ToPlanar(host, 2, 3, 4, 5));

  // A rank-3 view of the first image in the same memory: 3*4*5 = 60 elements, which is why the
  // expected planes are built from the first 60 host values.
  DeviceTensor hwc3 = DeviceTensor::Contiguous(hwc4.data, {3, 4, 5});
  DeviceTensor nchw3 = device_.Empty({5, 3, 4});
  PackHwcToNchw(hwc3, nchw3, nullptr);
  const std::vector<float> first(host.begin(), host.begin() + 60);
  EXPECT_EQ(FakeDevice::Download(nchw3), ToPlanar(first, 1, 3, 4, 5));
  EXPECT_EQ(LaunchedKernelNames(), (Names{"PackHwcToNchwKernel", "PackHwcToNchwKernel"}));
}

TEST_F(LayoutConversionTest, PackReadsAStridedHwcSource) {
  // HWC [2, 3, 2] taken from a [2, 3, 4] buffer: pixel stride 4, channels 0..1.
  const std::vector<float> host = Pattern(24);
  DeviceTensor hwc = device_.Tensor(host, {2, 3, 4});
  // Only the shape shrinks; the strides still describe four channels. Code that assumed dense
  // pixels would pick up the skipped channels 2 and 3.
  hwc.shape[2] = 2;
  DeviceTensor nchw = device_.Empty({2, 2, 3});
  PackHwcToNchw(hwc, nchw, nullptr);
  std::vector<float> expected;
  // The expected values use the buffer's pixel stride of 4, not the 2 visible channels: y=1, x=2,
  // c=1 comes from (1*3+2)*4+1 = 21.
  for (int c = 0; c < 2; ++c)
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) expected.push_back(host[static_cast<std::size_t>((y * 3 + x) * 4 + c)]);
  EXPECT_EQ(FakeDevice::Download(nchw), expected);
}

TEST_F(LayoutConversionTest, UnpackANonContiguousNchwInputIntoDenseHwc) {
  const std::vector<float> host = Pattern(2 * 4 * 3 * 2);
  DeviceTensor full = device_.Tensor(host, {2, 4, 3, 2});
  // Takes three channels starting at channel 1. Each image of the view covers 18 elements, but the
  // next image starts 24 further on, so the input has a gap between batches.
  DeviceTensor nchw = orvane::cuda::nn::SliceChannelsView(full, 1, 3);
  DeviceTensor hwc = device_.Empty({2, 3, 2, 3});
  UnpackNchwToHwc(nchw, hwc, nullptr);
  EXPECT_EQ(LaunchedKernelNames(), (Names{"UnpackNchwToHwcKernel"}));
  std::vector<float> sliced;
  // A channel plane is 3*2 = 6 elements, so channels 1 to 3 of an image are its elements 6 to 23,
  // and image n starts at n*24.
  for (int n = 0; n < 2; ++n)
    for (int i = 6; i < 24; ++i) sliced.push_back(host[static_cast<std::size_t>(n * 24 + i)]);
  EXPECT_EQ(FakeDevice::Download(hwc), ToInterleaved(sliced, 2, 3, 3, 2));
}

TEST_F(LayoutConversionTest, TensorValidationInOrder) {
  DeviceTensor hwc = device_.Tensor(Pattern(24), {2, 3, 4});
  DeviceTensor nchw = device_.Empty({4, 2, 3});
  DeviceTensor strided = nchw;
  // The dense stride between planes of [4, 2, 3] is 2*3 = 6, so 7 leaves a gap of one element.
  strided.strides[0] = 7;
  DeviceTensor rank2 = DeviceTensor::Contiguous(hwc.data, {6, 4});
  // The cases follow the order of the checks. An argument may break a later rule too: strided also
  // has the wrong shape as an HWC output, yet the contiguity error must come first.
  ExpectErrors({
      {"PackHwcToNchw: HWC tensor must be rank-3 [H,W,C] or rank-4 [N,H,W,C]",
       [&] { PackHwcToNchw(rank2, nchw, nullptr); }},
      {"PackHwcToNchw: null HWC data",
       [&] {
         PackHwcToNchw(DeviceTensor::Contiguous(nullptr, {2, 3, 4}), nchw, nullptr);
       }},
      {"PackHwcToNchw: NCHW output must be contiguous", [&] { PackHwcToNchw(hwc, strided, nullptr); }},
      {"layout: NCHW tensor must be rank-3 [C,H,W] or rank-4 [N,C,H,W]", [&] { PackHwcToNchw(hwc, rank2, nullptr); }},
      {"layout: null NCHW data",
       [&] {
         PackHwcToNchw(hwc, Out(DeviceTensor::Contiguous(nullptr, {4, 2, 3})), nullptr);
       }},
      {"PackHwcToNchw: NCHW shape must be [N,C,H,W] matching HWC",
       [&] {
         // [4, 3, 2] has the same 24 elements as the right [4, 2, 3], so comparing element counts
         // would not catch it; each dimension has to match.
         PackHwcToNchw(hwc, Out(DeviceTensor::Contiguous(nchw.data, {4, 3, 2})), nullptr);
       }},
      {"layout: NCHW tensor must be rank-3 [C,H,W] or rank-4 [N,C,H,W]", [&] { UnpackNchwToHwc(rank2, hwc, nullptr); }},
      {"UnpackNchwToHwc: HWC output must be contiguous", [&] { UnpackNchwToHwc(nchw, strided, nullptr); }},
      {"PackHwcToNchw: HWC tensor must be rank-3 [H,W,C] or rank-4 [N,H,W,C]",
       [&] { UnpackNchwToHwc(nchw, rank2, nullptr); }},
      {"UnpackNchwToHwc: HWC shape must match NCHW spatial/channels",
       [&] {
         // Height and width are swapped against the expected [2, 3, 4], again with an equal
         // element count.
         UnpackNchwToHwc(nchw, Out(DeviceTensor::Contiguous(hwc.data, {3, 2, 4})), nullptr);
       }},
  });
  // Every refusal has to come before the launch, so no kernel may have been recorded.
  EXPECT_TRUE(LaunchedKernelNames().empty());
}

class GpuMatLayoutTest : public LayoutConversionTest {};

TEST_F(GpuMatLayoutTest, PackFromAPitchedMatrix) {
  const int rows = 3, cols = 4, channels = 3;
  cv::cuda::GpuMat mat;
  orvane::cuda::CreateGpuMat(mat, rows, cols, CV_32FC3, nullptr, "test");
  const std::vector<float> host = Pattern(rows * cols * channels);
  // Copies row by row because mat.step may exceed the 4*3*4 = 48 bytes of a host row; one flat
  // copy would then misplace every row after the first.
  ASSERT_EQ(cudaMemcpy2D(mat.data, mat.step, host.data(), cols * channels * sizeof(float),
                         cols * channels * sizeof(float), rows, cudaMemcpyHostToDevice),
            cudaSuccess);
  // A single image may be given with or without the leading batch dimension of 1, and both forms
  // must produce the same planes.
  for (std::initializer_list<std::int64_t> shape : {std::initializer_list<std::int64_t>{1, 3, 3, 4}, {3, 3, 4}}) {
    DeviceTensor nchw = device_.Empty(shape);
    // The matrix overloads accept either a cudaStream_t or an OpenCV stream pointer, so a bare
    // nullptr would be ambiguous and the cast selects one.
    orvane::cuda::nn::PackHwcToNchw(mat, nchw, static_cast<cv::cuda::Stream*>(nullptr));
    EXPECT_EQ(FakeDevice::Download(nchw), ToPlanar(host, 1, rows, cols, channels));
  }
  EXPECT_EQ(LaunchedKernelNames(), (Names{"PackGpuMatHwcToNchwKernel", "PackGpuMatHwcToNchwKernel"}));
  orvane::cuda::ReleaseGpuMat(mat, nullptr);
}

TEST_F(GpuMatLayoutTest, PackValidationInOrder) {
  float* p = device_.Alloc(64);
  // Both headers wrap p and own nothing, so neither is released. A row is 3 pixels of 2 channels:
  // 24 bytes as floats, 6 as bytes.
  cv::cuda::GpuMat mat(2, 3, CV_32FC2, p, 6 * sizeof(float));
  cv::cuda::GpuMat bytes(2, 3, CV_8UC2, p, 6);
  DeviceTensor nchw = device_.Empty({1, 2, 2, 3});
  DeviceTensor strided = nchw;
  strided.strides[1] = 7;
  DeviceTensor empty;
  // An empty matrix packed into an empty tensor is accepted and does nothing. It stands outside
  // the error cases because a throw here must fail the test.
  orvane::cuda::nn::PackHwcToNchw(cv::cuda::GpuMat(), empty, static_cast<cudaStream_t>(nullptr));
  ExpectErrors({
      {"PackHwcToNchw(GpuMat): empty input but non-empty NCHW",
       [&] { PackHwcToNchw(cv::cuda::GpuMat(), nchw, static_cast<cudaStream_t>(nullptr)); }},
      {"PackHwcToNchw(GpuMat): only CV_32F is supported",
       [&] { PackHwcToNchw(bytes, nchw, static_cast<cudaStream_t>(nullptr)); }},
      {"PackHwcToNchw(GpuMat): NCHW must be contiguous with valid data",
       [&] { PackHwcToNchw(mat, strided, static_cast<cudaStream_t>(nullptr)); }},
      {"PackHwcToNchw(GpuMat): NCHW must be contiguous with valid data",
       [&] { PackHwcToNchw(mat, empty, static_cast<cudaStream_t>(nullptr)); }},
      {"PackHwcToNchw(GpuMat): NCHW shape must be [1,C,H,W] or [C,H,W]",
       [&] {
         // Channels, height and width match the matrix; only the batch of 2 is wrong, since a
         // matrix holds one image.
         DeviceTensor two = DeviceTensor::Contiguous(p, {2, 2, 2, 3});
         PackHwcToNchw(mat, two, static_cast<cudaStream_t>(nullptr));
       }},
      {"PackHwcToNchw(GpuMat): NCHW shape must be [1,C,H,W] or [C,H,W]",
       [&] {
         // The matrix needs [2, 2, 3]; swapping height and width keeps 12 elements, so only a
         // check of each dimension refuses it.
         DeviceTensor swapped = DeviceTensor::Contiguous(p, {2, 3, 2});
         PackHwcToNchw(mat, swapped, static_cast<cudaStream_t>(nullptr));
       }},
  });
  EXPECT_TRUE(LaunchedKernelNames().empty());
}

TEST_F(GpuMatLayoutTest, UnpackCreatesAPitchedMatrixAndFillsItsRows) {
  const int c = 5, h = 3, w = 2;
  const std::vector<float> host = Pattern(c * h * w);
  DeviceTensor nchw = device_.Tensor(host, {1, c, h, w});
  cv::cuda::GpuMat mat;
  orvane::cuda::nn::UnpackNchwToHwc(nchw, mat, static_cast<cv::cuda::Stream*>(nullptr));
  // Size and type are asserted before the download, which reads h rows of w*c floats and would
  // overrun a smaller matrix.
  ASSERT_EQ(mat.rows, h);
  ASSERT_EQ(mat.cols, w);
  ASSERT_EQ(mat.type(), CV_32FC(c));
  EXPECT_EQ(LaunchedKernelNames(), (Names{"UnpackNchwToGpuMatHwcKernel"}));
  std::vector<float> back(host.size());
  // Each copied row is 2*5*4 = 40 bytes; any padding up to mat.step is left behind, so back is
  // dense and can be compared whole.
  ASSERT_EQ(cudaMemcpy2D(back.data(), w * c * sizeof(float), mat.data, mat.step, w * c * sizeof(float), h,
                         cudaMemcpyDeviceToHost),
            cudaSuccess);
  EXPECT_EQ(back, ToInterleaved(host, 1, c, h, w));

  const uchar* data = mat.data;
  orvane::cuda::nn::UnpackNchwToHwc(nchw, mat, static_cast<cudaStream_t>(nullptr));
  EXPECT_EQ(mat.data, data);  // a matching matrix is reused
  orvane::cuda::ReleaseGpuMat(mat, nullptr);
}

TEST_F(GpuMatLayoutTest, UnpackOfAnEmptyImageLeavesAnEmptyMatrixAndLaunchesNothing) {
  // The height of 0 makes the image empty, although channels and width are nonzero and host values
  // are supplied.
  DeviceTensor nchw = device_.Tensor(Pattern(4), {1, 2, 0, 3});
  cv::cuda::GpuMat mat;
  orvane::cuda::nn::UnpackNchwToHwc(nchw, mat, static_cast<cudaStream_t>(nullptr));
  EXPECT_TRUE(mat.empty());
  EXPECT_TRUE(LaunchedKernelNames().empty());
}

TEST_F(GpuMatLayoutTest, UnpackValidation) {
  DeviceTensor two = device_.Empty({2, 3, 2, 2});
  // OpenCV matrix types hold at most 512 channels, so 513 is the first count refused; the next
  // tensor tests the lower end with 0. Both views borrow two's memory, and wide claims more than
  // its 24 elements, so the refusal must come before any read.
  DeviceTensor wide = DeviceTensor::Contiguous(two.data, {1, 513, 1, 1});
  DeviceTensor none = DeviceTensor::Contiguous(two.data, {1, 0, 1, 1});
  DeviceTensor full = device_.Tensor(Pattern(2 * 4 * 4), {2, 4, 2, 2});
  DeviceTensor strided = orvane::cuda::nn::SliceChannelsView(full, 1, 2);
  // A batch of 1 gets past the N=1 check. The slice would then be dense within its image, with
  // channels 4 apart, rows 2 and columns 1, so the column stride is changed below to create a real
  // gap.
  strided.shape[0] = 1;
  strided.strides[3] = 2;  // columns two apart: not contiguous
  cv::cuda::GpuMat mat;
  ExpectErrors({
      {"UnpackNchwToHwc(GpuMat): only N=1 is supported",
       [&] { UnpackNchwToHwc(two, mat, static_cast<cudaStream_t>(nullptr)); }},
      {"UnpackNchwToHwc(GpuMat): invalid channel count",
       [&] { UnpackNchwToHwc(wide, mat, static_cast<cudaStream_t>(nullptr)); }},
      {"UnpackNchwToHwc(GpuMat): invalid channel count",
       [&] { UnpackNchwToHwc(none, mat, static_cast<cudaStream_t>(nullptr)); }},
      {"UnpackNchwToHwc(GpuMat): NCHW input must be contiguous",
       [&] { UnpackNchwToHwc(strided, mat, static_cast<cudaStream_t>(nullptr)); }},
  });
  EXPECT_EQ(mat.rows, 2);  // the matrix was already made when the contiguity check failed
  EXPECT_EQ(mat.type(), CV_32FC2);
  // The call that failed the contiguity check left its allocation in mat, so it still has to be
  // released here.
  orvane::cuda::ReleaseGpuMat(mat, nullptr);
}

}  // namespace
