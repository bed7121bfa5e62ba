// Device memory of the fake runtime: real copies and fills, checked device ranges, a device
// size that allocations cannot exceed, and injected failures.
#include <orvane/fake_cuda/fake_cuda.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

using orvane::fake_cuda::LiveAllocationBytes;
using orvane::fake_cuda::LiveAllocationCount;

// Each test starts from Reset and then reads the live allocation count, so the baseline is the
// count its own body begins with. Later checks compare against that baseline instead of assuming
// that the runtime starts at zero.
class FakeCudaMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orvane::fake_cuda::Reset();
    baseline_count_ = LiveAllocationCount();
  }
  std::size_t baseline_count_ = 0;
};

// The device range follows the requested size, not a rounded one: the pointer is aligned to 256
// bytes, yet byte 41 of a 40-byte allocation is already outside.
TEST_F(FakeCudaMemoryTest, AllocationsAreTrackedAndFreshMemoryReadsAsNaN) {
  void* ptr = nullptr;
  ASSERT_EQ(cudaMalloc(&ptr, 40), cudaSuccess);
  ASSERT_NE(ptr, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(ptr) % 256, 0u);
  EXPECT_EQ(LiveAllocationCount(), baseline_count_ + 1);
  EXPECT_TRUE(orvane::fake_cuda::IsDeviceRange(ptr, 40));
  EXPECT_FALSE(orvane::fake_cuda::IsDeviceRange(ptr, 41));
  float first;
  ASSERT_EQ(cudaMemcpy(&first, ptr, sizeof first, cudaMemcpyDeviceToHost), cudaSuccess);
  // NaN spreads through arithmetic, so a result computed from memory nobody wrote shows itself,
  // where a zero could pass unnoticed.
  EXPECT_TRUE(std::isnan(first));

  EXPECT_EQ(cudaFree(ptr), cudaSuccess);
  EXPECT_EQ(LiveAllocationCount(), baseline_count_);
  // A pointer can be freed once. The second attempt fails in its return value and is also kept as
  // the last error, while freeing null succeeds.
  EXPECT_EQ(cudaFree(ptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
}

TEST_F(FakeCudaMemoryTest, ZeroByteAllocationGivesNull) {
  // The pointer starts as a non-null value, so the null check below proves that cudaMalloc wrote
  // to it.
  void* ptr = reinterpret_cast<void*>(1);
  EXPECT_EQ(cudaMalloc(&ptr, 0), cudaSuccess);
  EXPECT_EQ(ptr, nullptr);
}

TEST_F(FakeCudaMemoryTest, CopiesOutsideAnAllocationAreRejected) {
  void* ptr = nullptr;
  ASSERT_EQ(cudaMalloc(&ptr, 16), cudaSuccess);
  // At 32 bytes the host buffer covers even the 17-byte copy and the read at h + 16, so those rows
  // can fail only because of the device range.
  char host[32] = {};
  struct Case {
    const char* what;
    cudaError_t (*copy)(void* device, char* host);
    cudaError_t expected;
  };
  // Each row breaks at most one rule. "D2D inside" moves bytes 8 to 15 onto 0 to 7, ending exactly
  // at the 16-byte limit without overlap; the bad kind uses a 4-byte length that would fit; the 2D
  // row has a destination pitch of 4 for rows 8 bytes wide.
  const Case cases[] = {
      {"H2D in range", [](void* d, char* h) { return cudaMemcpy(d, h, 16, cudaMemcpyHostToDevice); }, cudaSuccess},
      {"H2D past the end", [](void* d, char* h) { return cudaMemcpy(d, h, 17, cudaMemcpyHostToDevice); },
       cudaErrorInvalidValue},
      {"D2H from host memory", [](void*, char* h) { return cudaMemcpy(h, h + 16, 4, cudaMemcpyDeviceToHost); },
       cudaErrorInvalidValue},
      {"D2D inside",
       [](void* d, char*) { return cudaMemcpy(d, static_cast<char*>(d) + 8, 8, cudaMemcpyDeviceToDevice); },
       cudaSuccess},
      {"bad kind", [](void* d, char* h) { return cudaMemcpy(d, h, 4, static_cast<cudaMemcpyKind>(7)); },
       cudaErrorInvalidMemcpyDirection},
      {"2D pitch below width", [](void* d, char* h) { return cudaMemcpy2D(d, 4, h, 8, 8, 2, cudaMemcpyHostToDevice); },
       cudaErrorInvalidPitchValue},
  };
  for (const Case& c : cases) EXPECT_EQ(c.copy(ptr, host), c.expected) << c.what;
  cudaFree(ptr);
}

TEST_F(FakeCudaMemoryTest, PitchedMemoryCopiesAndFillsRowByRow) {
  void* ptr = nullptr;
  size_t pitch = 0;
  ASSERT_EQ(cudaMallocPitch(&ptr, &pitch, 12, 3), cudaSuccess);
  EXPECT_GE(pitch, 12u);
  // Together the two pitch checks mean at least 512 bytes from one row to the next, though only 12
  // of them hold data.
  EXPECT_EQ(pitch % 512, 0u);
  ASSERT_EQ(cudaMemset2D(ptr, pitch, 0, 12, 3), cudaSuccess);
  const unsigned char rows[3][12] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
  // Source and destination step differently: host rows are packed at 12 bytes, device rows lie
  // `pitch` apart. The read back swaps the two, and comparing all 36 bytes, zeros included, would
  // reveal a row placed at the wrong step.
  ASSERT_EQ(cudaMemcpy2D(ptr, pitch, rows, 12, 12, 3, cudaMemcpyHostToDevice), cudaSuccess);
  unsigned char back[3][12] = {};
  ASSERT_EQ(cudaMemcpy2DAsync(back, 12, ptr, pitch, 12, 3, cudaMemcpyDeviceToHost, nullptr), cudaSuccess);
  EXPECT_EQ(std::memcmp(back, rows, sizeof rows), 0);
  cudaFree(ptr);
}

TEST_F(FakeCudaMemoryTest, DeviceSizeLimitsAllocationsWithTheRuntimesText) {
  // Adding the bytes already live leaves exactly 1024 for this test. The first allocation takes
  // 1000, the next 100 do not fit in the remaining 24, and cudaMemGetInfo must report those 24, so
  // sizes are counted as requested and not rounded up.
  orvane::fake_cuda::SetDeviceMemory(LiveAllocationBytes() + 1024);
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 1000), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&b, 100), cudaErrorMemoryAllocation);
  EXPECT_EQ(b, nullptr);
  EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "out of memory");
  size_t free_bytes = 0, total = 0;
  ASSERT_EQ(cudaMemGetInfo(&free_bytes, &total), cudaSuccess);
  EXPECT_EQ(free_bytes, 24u);
  cudaFree(a);
}

TEST_F(FakeCudaMemoryTest, InjectedFailureHitsTheChosenCallOnce) {
  // The failure is armed by function name before any other call. cudaMalloc and the synchronous
  // cudaMemcpy pass untouched, the first cudaMemcpyAsync uses it up and the second succeeds.
  orvane::fake_cuda::FailCall("cudaMemcpyAsync", cudaErrorIllegalAddress);
  void* ptr = nullptr;
  ASSERT_EQ(cudaMalloc(&ptr, 4), cudaSuccess);
  float value = 1.0f;
  EXPECT_EQ(cudaMemcpy(ptr, &value, 4, cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemcpyAsync(ptr, &value, 4, cudaMemcpyHostToDevice, nullptr), cudaErrorIllegalAddress);
  EXPECT_EQ(cudaMemcpyAsync(ptr, &value, 4, cudaMemcpyHostToDevice, nullptr), cudaSuccess);
  const auto calls = orvane::fake_cuda::Calls();
  // The size is unsigned, so with fewer than two entries `size() - 2` would wrap round; the
  // assertion stops the test first.
  ASSERT_GE(calls.size(), 2u);
  // The last two log entries are the two asynchronous copies, so the second from the end is the
  // failed one. A failed call is logged with its arguments as well as its result.
  EXPECT_EQ(calls[calls.size() - 2].result, cudaErrorIllegalAddress);
  EXPECT_EQ(calls[calls.size() - 2].bytes, 4u);
  EXPECT_EQ(calls[calls.size() - 2].kind, cudaMemcpyHostToDevice);
  cudaFree(ptr);
}

}  // namespace
