// OpenCV GPU matrices on an OpenCV without CUDA: pitched allocation through the CUDA runtime,
// reuse, shared headers and release after the stream's work.
#include <orvane/cuda/gpu_mat_compat.h>

#include "support/fake_device.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using orvane::cuda::CreateGpuMat;
using orvane::cuda::ReleaseGpuMat;
using orvane::fake_cuda::LiveAllocationCount;

class GpuMatCompatTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so baseline_ counts what is live once the device
  // is set up. Tests compare against it instead of zero.
  gpukernelkit_test::FakeDevice device_;
  const std::size_t baseline_ = LiveAllocationCount();
};

TEST_F(GpuMatCompatTest, CreatesPitchedDeviceMemoryAndReusesAMatchingMatrix) {
  cv::cuda::GpuMat mat;
  CreateGpuMat(mat, 3, 5, CV_32FC3, nullptr, "test");
  ASSERT_FALSE(mat.empty());
  EXPECT_EQ(mat.rows, 3);
  EXPECT_EQ(mat.cols, 5);
  EXPECT_EQ(mat.type(), CV_32FC3);
  // A row holds 5 pixels of three 4-byte floats, 60 bytes. The runtime may pad rows, so only the
  // lower bound is fixed.
  EXPECT_GE(mat.step, 5u * 12u);
  EXPECT_TRUE(orvane::fake_cuda::IsDeviceRange(mat.data, mat.step * 3));
  EXPECT_EQ(orvane::fake_cuda::CountCalls("cudaMallocPitch"), 1u);

  const uchar* data = mat.data;
  CreateGpuMat(mat, 3, 5, CV_32FC3, nullptr, "test");
  EXPECT_EQ(mat.data, data);
  // The unchanged call count proves the reuse; an equal pointer alone could also come from a free
  // followed by a new allocation at the same address.
  EXPECT_EQ(orvane::fake_cuda::CountCalls("cudaMallocPitch"), 1u);

  CreateGpuMat(mat, 4, 5, CV_32FC3, nullptr, "test");  // a new size replaces the memory
  EXPECT_EQ(orvane::fake_cuda::CountCalls("cudaMallocPitch"), 2u);
  EXPECT_EQ(orvane::fake_cuda::CountCalls("cudaFree"), 1u);
  EXPECT_EQ(LiveAllocationCount(), baseline_ + 1);
  ReleaseGpuMat(mat, nullptr);
  EXPECT_TRUE(mat.empty());
  EXPECT_EQ(LiveAllocationCount(), baseline_);
}

TEST_F(GpuMatCompatTest, ReleaseFreesAfterTheStreamHasFinished) {
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  cv::cuda::GpuMat mat;
  CreateGpuMat(mat, 2, 2, CV_32F, stream, "test");
  // Drops the stream creation and the allocation from the record, so the two calls checked below
  // are the release's own.
  orvane::fake_cuda::ClearCalls();
  ReleaseGpuMat(mat, stream);
  const auto calls = orvane::fake_cuda::Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].api, "cudaStreamSynchronize");
  EXPECT_EQ(calls[0].stream, stream);
  EXPECT_EQ(calls[1].api, "cudaFree");
  cudaStreamDestroy(stream);
}

TEST_F(GpuMatCompatTest, AHeaderCopyKeepsTheMemoryAlive) {
  cv::cuda::GpuMat mat;
  CreateGpuMat(mat, 2, 3, CV_32F, nullptr, "test");
  // Copying the header shares the reference count, so the memory goes only when the second header
  // is released.
  cv::cuda::GpuMat copy = mat;
  ReleaseGpuMat(mat, nullptr);
  EXPECT_TRUE(mat.empty());
  EXPECT_EQ(LiveAllocationCount(), baseline_ + 1);
  ReleaseGpuMat(copy, nullptr);
  EXPECT_EQ(LiveAllocationCount(), baseline_);
}

TEST_F(GpuMatCompatTest, WrappedForeignMemoryIsNeverFreed) {
  float* foreign = device_.Alloc(16);
  // A matrix built over a caller's pointer carries no reference count, so release can only clear
  // the header. The step is 4 floats of 4 bytes.
  cv::cuda::GpuMat mat(4, 4, CV_32F, foreign, 16);
  ReleaseGpuMat(mat, nullptr);
  EXPECT_TRUE(mat.empty());
  EXPECT_EQ(orvane::fake_cuda::CountCalls("cudaFree"), 0u);
}

TEST_F(GpuMatCompatTest, FailedAllocationThrowsWithTheCallersName) {
  orvane::fake_cuda::FailCall("cudaMallocPitch", cudaErrorMemoryAllocation);
  cv::cuda::GpuMat mat;
  try {
    CreateGpuMat(mat, 2, 2, CV_32F, nullptr, "Relu(GpuMat)");
    // Reached only if nothing was thrown; without it a call that succeeded would pass unnoticed.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Relu(GpuMat): out of memory");
  }
  EXPECT_TRUE(mat.empty());
}

TEST_F(GpuMatCompatTest, NoOpenCvStreamMeansTheDefaultStream) {
  EXPECT_EQ(orvane::cuda::RawCudaStream(nullptr), nullptr);
}

}  // namespace
