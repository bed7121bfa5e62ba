// Matrix headers against the memory under them: the check itself, the reuse of a destination
// by CreateGpuMat, and GpuKernelKit's operations on OpenCV GPU matrices. Device memory is exactly
// sized here, so under the sanitizers a row read or written past it stops the test.
#include <orvane/cuda/gpu_mat_compat.h>
#include <orvane/cuda/gpu_mat_fit.h>
#include <orvane/cuda/nn/elementwise.h>
#include <orvane/cuda/nn/layout_ops.h>

#include "orvane/testing/error_of.h"
#include "support/fake_device.h"

#include <gtest/gtest.h>

#include <climits>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace {

using gpukernelkit_test::FakeDevice;
using gpukernelkit_test::Pattern;
using orvane::cuda::CheckGpuMatFit;
using orvane::cuda::CreateGpuMat;
using orvane::cuda::GpuMatFit;
using orvane::cuda::GpuMatFitsBuffer;
using orvane::cuda::ReleaseGpuMat;
using orvane::cuda::nn::DeviceTensor;
using orvane::fake_cuda::LaunchedKernelNames;
using orvane::fake_cuda::LiveAllocationCount;
using orvane::testing::ErrorOf;

// Headers over `mat`'s memory as a caller could make them: wrapped, so they hold no count of
// their own (a copy of a counted matrix would keep its memory alive here), then changed.
cv::cuda::GpuMat Wrapped(const cv::cuda::GpuMat& mat) {
  return cv::cuda::GpuMat(mat.rows, mat.cols, mat.type(), mat.data, mat.step);
}

cv::cuda::GpuMat WithRows(const cv::cuda::GpuMat& mat, int rows) {
  cv::cuda::GpuMat header = Wrapped(mat);
  header.rows = rows;
  return header;
}

cv::cuda::GpuMat WithCols(const cv::cuda::GpuMat& mat, int cols) {
  cv::cuda::GpuMat header = Wrapped(mat);
  header.cols = cols;
  return header;
}

cv::cuda::GpuMat WithStep(const cv::cuda::GpuMat& mat, size_t step) {
  cv::cuda::GpuMat header = Wrapped(mat);
  header.step = step;
  return header;
}

class GpuMatFitTest : public ::testing::Test {
 protected:
  // An 8 × 8 pitched matrix of `type` holding Pattern values, freed at the end of the test.
  cv::cuda::GpuMat& Filled(int type) {
    cv::cuda::GpuMat& mat = mats_.emplace_back();
    CreateGpuMat(mat, 8, 8, type, nullptr, "test");
    const size_t row_bytes = 8 * mat.elemSize();
    const std::vector<float> host = Pattern(row_bytes / sizeof(float) * 8);
    EXPECT_EQ(cudaMemcpy2D(mat.data, mat.step, host.data(), row_bytes, row_bytes, 8, cudaMemcpyHostToDevice),
              cudaSuccess);
    return mat;
  }

  // A reused destination: a made 8 × 8 matrix whose step was then multiplied by 8.
  cv::cuda::GpuMat& StretchedDestination(int type) {
    cv::cuda::GpuMat& mat = mats_.emplace_back();
    CreateGpuMat(mat, 8, 8, type, nullptr, "test");
    mat.step *= 8;
    return mat;
  }

  static std::vector<float> Download(const cv::cuda::GpuMat& mat) {
    const size_t row_bytes = static_cast<size_t>(mat.cols) * mat.elemSize();
    std::vector<float> host(row_bytes / sizeof(float) * mat.rows);
    EXPECT_EQ(cudaMemcpy2D(host.data(), row_bytes, mat.data, mat.step, row_bytes, mat.rows, cudaMemcpyDeviceToHost),
              cudaSuccess);
    return host;
  }

  void TearDown() override {
    for (cv::cuda::GpuMat& mat : mats_) ReleaseGpuMat(mat, nullptr);
  }

  FakeDevice device_;
  std::deque<cv::cuda::GpuMat> mats_;  // a deque: references to its elements stay valid
};

TEST_F(GpuMatFitTest, HeadersAgainstTheirRecordedSpan) {
  const cv::cuda::GpuMat& rgb = Filled(CV_32FC3);
  const cv::cuda::GpuMat& gray = Filled(CV_32FC1);
  cv::cuda::GpuMat before_start = WithRows(gray, 8);
  before_start.data -= gray.step;
  cv::cuda::GpuMat huge = WithStep(gray, SIZE_MAX / 2);
  huge.rows = INT_MAX;
  const struct {
    const char* name;
    cv::cuda::GpuMat mat;
    bool whole_pixel_rows;
    GpuMatFit fit;
  } cases[] = {
      {"made", Wrapped(rgb), false, GpuMatFit::Fits},
      {"view of its last rows", cv::cuda::GpuMat(Wrapped(gray), cv::Rect(2, 5, 6, 3)), false, GpuMatFit::Fits},
      {"empty", cv::cuda::GpuMat(), false, GpuMatFit::Empty},
      {"no columns", WithCols(gray, 0), false, GpuMatFit::Empty},
      {"step below the row", WithStep(gray, 8 * sizeof(float) - 1), false, GpuMatFit::ShortStep},
      {"one row more", WithRows(gray, 9), false, GpuMatFit::PastBuffer},
      {"step times 8", WithStep(gray, gray.step * 8), false, GpuMatFit::PastBuffer},
      {"data before its start", before_start, false, GpuMatFit::PastBuffer},
      {"span past the address range", huge, false, GpuMatFit::PastBuffer},
      {"pitch not whole pixels", Wrapped(rgb), true, rgb.step % 12 == 0 ? GpuMatFit::Fits : GpuMatFit::PartialPixel},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckGpuMatFit(c.mat, c.whole_pixel_rows), c.fit) << c.name;
}

TEST_F(GpuMatFitTest, CreateReusesOnlyAMatrixThatFitsItsBuffer) {
  const size_t baseline = LiveAllocationCount();
  cv::cuda::GpuMat mat;
  CreateGpuMat(mat, 8, 8, CV_32FC1, nullptr, "test");
  const uchar* first = mat.data;
  CreateGpuMat(mat, 8, 8, CV_32FC1, nullptr, "test");
  EXPECT_EQ(mat.data, first);

  mat.step *= 8;
  CreateGpuMat(mat, 8, 8, CV_32FC1, nullptr, "test");
  EXPECT_TRUE(GpuMatFitsBuffer(mat));
  EXPECT_EQ(orvane::fake_cuda::CountCalls("cudaMallocPitch"), 2u);
  EXPECT_EQ(LiveAllocationCount(), baseline + 1);  // the stretched one was freed

  mat.rows = 9;  // a size of its own again: replaced as any other size is
  CreateGpuMat(mat, 8, 8, CV_32FC1, nullptr, "test");
  EXPECT_TRUE(GpuMatFitsBuffer(mat));
  ReleaseGpuMat(mat, nullptr);
  EXPECT_EQ(LiveAllocationCount(), baseline);
}

// Every operation that reads a matrix refuses one whose rows or step exceed its buffer, before
// anything is launched.
TEST_F(GpuMatFitTest, SourcesPastTheirBufferAreRefused) {
  const cv::cuda::GpuMat& rgb = Filled(CV_32FC3);
  const cv::cuda::GpuMat more_rows = WithRows(rgb, 16);
  const cv::cuda::GpuMat wide_step = WithStep(rgb, rgb.step * 8);
  DeviceTensor planes = device_.Empty({1, 3, 16, 8});
  DeviceTensor planes_wide = device_.Empty({1, 3, 8, 8});
  const std::string pack = "PackHwcToNchw(GpuMat): width, height and step do not fit its buffer";
  const std::string relu = "Relu(GpuMat): width, height and step do not fit its buffer";
  cv::cuda::GpuMat out;
  cv::cuda::GpuMat in_place_rows = more_rows;
  cv::cuda::GpuMat in_place_step = wide_step;
  const struct {
    const char* name;
    std::function<void()> call;
    const std::string& error;
  } cases[] = {
      {"pack rows", [&] { PackHwcToNchw(more_rows, planes, static_cast<cudaStream_t>(nullptr)); }, pack},
      {"pack step", [&] { PackHwcToNchw(wide_step, planes_wide, static_cast<cv::cuda::Stream*>(nullptr)); }, pack},
      {"relu rows", [&] { orvane::cuda::nn::Relu(more_rows, out, nullptr); }, relu},
      {"relu step", [&] { orvane::cuda::nn::Relu(wide_step, out, nullptr); }, relu},
      {"relu in place rows", [&] { orvane::cuda::nn::ReluInplace(in_place_rows, nullptr); }, relu},
      {"relu in place step", [&] { orvane::cuda::nn::ReluInplace(in_place_step, nullptr); }, relu},
  };
  orvane::fake_cuda::ClearCalls();
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.call), c.error) << c.name;
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(LaunchedKernelNames().empty());
}

// A reused destination whose header does not fit its buffer is made anew, never written past;
// the result is the one a fresh destination gets.
TEST_F(GpuMatFitTest, StretchedDestinationsAreReplaced) {
  const cv::cuda::GpuMat& rgb = Filled(CV_32FC3);
  const std::vector<float> planes_host = Pattern(3 * 8 * 8, 0.21f);
  DeviceTensor planes = device_.Tensor(planes_host, {1, 3, 8, 8});
  const struct {
    const char* name;
    int type;
    std::function<void(cv::cuda::GpuMat&)> call;
  } cases[] = {
      {"unpack", CV_32FC3,
       [&](cv::cuda::GpuMat& dst) { UnpackNchwToHwc(planes, dst, static_cast<cudaStream_t>(nullptr)); }},
      {"relu", CV_32FC3, [&](cv::cuda::GpuMat& dst) { orvane::cuda::nn::Relu(rgb, dst, nullptr); }},
  };
  for (const auto& c : cases) {
    cv::cuda::GpuMat fresh;
    c.call(fresh);
    cv::cuda::GpuMat& stretched = StretchedDestination(c.type);
    c.call(stretched);
    EXPECT_TRUE(GpuMatFitsBuffer(stretched)) << c.name;
    EXPECT_EQ(Download(stretched), Download(fresh)) << c.name;
    ReleaseGpuMat(fresh, nullptr);
  }
}

}  // namespace
