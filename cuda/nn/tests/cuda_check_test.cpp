// The CUDA check and the launch helpers.
#include <orvane/cuda/nn/cuda_check.h>

#include "support/fake_device.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using orvane::cuda::nn::CheckCuda;
using orvane::cuda::nn::ChooseGridSize;

TEST(CheckCudaTest, SuccessReturnsAndAnErrorThrowsTheNameAndTheRuntimesText) {
  EXPECT_NO_THROW(CheckCuda(cudaSuccess, "anything"));
  const std::pair<cudaError_t, const char*> cases[] = {
      {cudaErrorMemoryAllocation, "DeviceBuffer::cudaMalloc: out of memory"},
      {cudaErrorInvalidConfiguration, "DeviceBuffer::cudaMalloc: invalid configuration argument"},
  };
  for (const auto& [error, text] : cases) {
    try {
      CheckCuda(error, "DeviceBuffer::cudaMalloc");
      FAIL() << text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
}

TEST(ChooseGridSizeTest, CeilingCappedAt4096) {
  const std::pair<std::int64_t, int> cases[] = {
      {0, 0}, {-5, 0}, {1, 1}, {256, 1}, {257, 2}, {4096LL * 256, 4096}, {1000000000LL, 4096},
  };
  for (const auto& [n, blocks] : cases) EXPECT_EQ(ChooseGridSize(n, 256), blocks) << n;
  EXPECT_EQ(ChooseGridSize(1LL << 40, 1), 4096);  // the quotient is formed in 64 bits
}

TEST(StreamHelpersTest, StreamsPassThroughAndNoOpenCvStreamIsTheDefault) {
  auto* some = reinterpret_cast<cudaStream_t>(0x1234);
  EXPECT_EQ(orvane::cuda::nn::ResolveStream(some), some);
  EXPECT_EQ(orvane::cuda::nn::ResolveStream(nullptr), nullptr);
  EXPECT_EQ(orvane::cuda::nn::GetCudaStream(nullptr), nullptr);
}

TEST(AlignmentTest, AddressMultipleOfTheAlignment) {
  alignas(16) float values[8] = {};
  EXPECT_TRUE(orvane::cuda::nn::IsDevicePointerAligned(values, 16));
  EXPECT_FALSE(orvane::cuda::nn::IsDevicePointerAligned(values + 1, 16));
  EXPECT_TRUE(orvane::cuda::nn::IsDevicePointerAligned(values + 4, 16));
  EXPECT_TRUE(orvane::cuda::nn::IsDevicePointerAligned(values + 1, 4));
}

}  // namespace
