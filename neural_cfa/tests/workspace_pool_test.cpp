// The arena on device memory: slabs come from cudaMalloc and go back with cudaFree, borrowed
// regions are never freed, and an allocation failure carries the runtime's text.

#include "orvane/neural_cfa/workspace_pool.h"

#include <orvane/fake_cuda/fake_cuda.h>

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

namespace fake = orvane::fake_cuda;
constexpr size_t MiB = size_t{1} << 20;

// The fake runtime keeps its call counts and live allocations across tests, so each test resets
// them before counting.
class WorkspacePoolTest : public ::testing::Test {
 protected:
  void SetUp() override { fake::Reset(); }
};

// The inner scope destroys the pool before the last check, so the zero count there is the
// destructor's work. Inside it, the second Allocate returns the same address without another
// cudaMalloc.
TEST_F(WorkspacePoolTest, SlabsAreDeviceAllocationsFreedWithThePool) {
  {
    cuda::nn::WorkspacePool pool;
    void* p = pool.Allocate(100, 256);
    EXPECT_TRUE(fake::IsDeviceRange(p, 16 * MiB));
    EXPECT_EQ(fake::LiveAllocationBytes(), 16 * MiB);
    EXPECT_EQ(fake::CountCalls("cudaMalloc"), 1u);
    pool.Reset();
    EXPECT_EQ(pool.Allocate(100, 256), p);
    EXPECT_EQ(fake::CountCalls("cudaMalloc"), 1u);
  }
  EXPECT_EQ(fake::LiveAllocationCount(), 0u);
}

TEST_F(WorkspacePoolTest, ReserveGrowsIntoOneExactSlab) {
  cuda::nn::WorkspacePool pool;
  pool.Reserve(3 * MiB);
  pool.Reserve(5 * MiB);
  // 5 MiB, not 8: the first slab goes back through the one cudaFree counted below.
  EXPECT_EQ(fake::LiveAllocationBytes(), 5 * MiB);
  EXPECT_EQ(fake::CountCalls("cudaFree"), 1u);
  pool.ReleaseDeviceMemory();
  EXPECT_EQ(fake::LiveAllocationCount(), 0u);
}

TEST_F(WorkspacePoolTest, FailedCudaMallocLeavesThePoolAsItWas) {
  cuda::nn::WorkspacePool pool;
  pool.Allocate(100, 256);
  fake::FailCall("cudaMalloc", cudaErrorMemoryAllocation);
  try {
    // 20 MiB cannot fit in the 16 MiB slab from the first call, which forces the second cudaMalloc
    // that was set to fail.
    pool.Allocate(20 * MiB, 256);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              std::string("CudaSlabBackend::CreateSlab: ") + cudaGetErrorString(cudaErrorMemoryAllocation));
  }
  EXPECT_EQ(pool.slabs().size(), 1u);
  EXPECT_EQ(pool.used_bytes(), 100u);
}

TEST_F(WorkspacePoolTest, BorrowedDeviceMemoryIsNeverFreed) {
  void* lent = nullptr;
  ASSERT_EQ(cudaMalloc(&lent, MiB), cudaSuccess);
  {
    cuda::nn::WorkspacePool pool;
    pool.BindExternalMemory(lent, MiB);
    EXPECT_EQ(pool.Allocate(512, 256), lent);
    pool.Reset();
    pool.Allocate(2 * MiB, 256);  // does not fit: an owned slab beside the borrowed one
    // The lent megabyte is the test's own allocation, so it counts as live beside the pool's 16
    // MiB slab.
    EXPECT_EQ(fake::LiveAllocationBytes(), MiB + 16 * MiB);
    pool.Reset();
    pool.ReleaseDeviceMemory();
    EXPECT_EQ(fake::LiveAllocationBytes(), MiB);
    // Bound again so that the pool's destructor runs while holding borrowed memory; the checks
    // after the scope show that it left the region alone.
    pool.BindExternalMemory(lent, MiB);
  }
  EXPECT_TRUE(fake::IsDeviceRange(lent, MiB));
  EXPECT_EQ(cudaFree(lent), cudaSuccess);
}

}  // namespace
}  // namespace orvane
