// The CUDA check and the launch helpers.
#include <orvane/cuda/nn/cuda_check.h>

#include "support/fake_device.h"

#include <gtest/gtest.h>

#include <limits>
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
      // FAIL records the failure and returns from the test instead of throwing, so the catch below
      // doesn't swallow it.
      FAIL() << text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), text);
    }
  }
}

// Blocks are n / 256 rounded up and held between 0 and 4096: 257 elements need 2 blocks, and 4096
// * 256 elements are the last count that fits without the cap.
TEST(ChooseGridSizeTest, CeilingCappedAt4096) {
  const std::pair<std::int64_t, int> cases[] = {
      {0, 0}, {-5, 0}, {1, 1}, {256, 1}, {257, 2}, {4096LL * 256, 4096}, {1000000000LL, 4096},
  };
  for (const auto& [n, blocks] : cases) EXPECT_EQ(ChooseGridSize(n, 256), blocks) << n;
  // The cap has to be applied before narrowing: the low 32 bits of 2^40 are all zero, so an early
  // cast to int would give no blocks at all.
  EXPECT_EQ(ChooseGridSize(1LL << 40, 1), 4096);  // the quotient is formed in 64 bits
}

// Rounding up as (n + block - 1) / block would overflow for the largest n, so the ceiling must be
// formed without that sum.
TEST(ChooseGridSizeTest, ExtremesNeitherOverflowNorDivideByZero) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr int kIntMax = std::numeric_limits<int>::max();
  const struct {
    std::int64_t n;
    int block;
    int blocks;
  } cases[] = {
      {kMax, 256, 4096},     {kMax, 1, 4096},
      {kMax, kIntMax, 4096}, {kMax - 1, kIntMax, 4096},
      {kIntMax, kIntMax, 1}, {std::int64_t{kIntMax} + 1, kIntMax, 2},
      {5, kIntMax, 1},       {0, 1, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseGridSize(c.n, c.block), c.blocks) << c.n << " / " << c.block;
  // The block size is checked even when n is 0, so an empty range doesn't hide a bad block.
  for (const int block : {0, -1, std::numeric_limits<int>::min()}) {
    for (const std::int64_t n : {std::int64_t{0}, std::int64_t{1000}, kMax}) {
      try {
        ChooseGridSize(n, block);
        // Unlike FAIL, this lets the loops go on to the remaining combinations.
        ADD_FAILURE() << "no refusal of block " << block;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "ChooseGridSize: block size must be positive");
      }
    }
  }
}

TEST(StreamHelpersTest, StreamsPassThroughAndNoOpenCvStreamIsTheDefault) {
  // An arbitrary handle value, used here for comparison and never as a real stream.
  auto* some = reinterpret_cast<cudaStream_t>(0x1234);
  EXPECT_EQ(orvane::cuda::nn::ResolveStream(some), some);
  EXPECT_EQ(orvane::cuda::nn::ResolveStream(nullptr), nullptr);
  EXPECT_EQ(orvane::cuda::nn::GetCudaStream(nullptr), nullptr);
}

TEST(AlignmentTest, AddressMultipleOfTheAlignment) {
  // The forced alignment fixes the offsets: values + 1 lies 4 bytes past a multiple of 16 and
  // values + 4 lies 16 bytes past it.
  alignas(16) float values[8] = {};
  EXPECT_TRUE(orvane::cuda::nn::IsDevicePointerAligned(values, 16));
  EXPECT_FALSE(orvane::cuda::nn::IsDevicePointerAligned(values + 1, 16));
  EXPECT_TRUE(orvane::cuda::nn::IsDevicePointerAligned(values + 4, 16));
  EXPECT_TRUE(orvane::cuda::nn::IsDevicePointerAligned(values + 1, 4));
}

}  // namespace
