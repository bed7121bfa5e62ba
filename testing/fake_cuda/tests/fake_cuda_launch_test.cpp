// Launches through the fake runtime: every block and thread runs, block programs see their
// phases in order, bad configurations and injected failures fail as a device runtime would.
#include "test_kernels.h"

#include <orvane/fake_cuda/fake_cuda.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

namespace {

using orvane::fake_cuda::LaunchedKernelNames;
using orvane::fake_cuda::Launches;

// Reset() clears the log, injections and limits but does not free device memory, so the fixture
// keeps its buffers in owned_ and frees them after each test.
class FakeCudaLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override { orvane::fake_cuda::Reset(); }

  // Uses EXPECT because gtest's fatal assertions need a function that returns void. The buffer is
  // owned by the fixture, and the cudaMalloc and cudaMemcpy made here go into the call log, though
  // not into Launches().
  float* DeviceFloats(const std::vector<float>& host) {
    void* ptr = nullptr;
    EXPECT_EQ(cudaMalloc(&ptr, host.size() * sizeof(float)), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(ptr, host.data(), host.size() * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    owned_.push_back(ptr);
    return static_cast<float*>(ptr);
  }
  void TearDown() override {
    for (void* ptr : owned_) cudaFree(ptr);
  }

  std::vector<void*> owned_;
};

// Two blocks of 256 threads make 512 threads for 1000 elements, so the result is right only if
// threads handle more than one element each.
TEST_F(FakeCudaLaunchTest, GridStrideKernelCoversEveryElementAndIsRecorded) {
  std::vector<float> host(1000);
  std::iota(host.begin(), host.end(), 0.0f);
  float* in = DeviceFloats(host);
  float* out = DeviceFloats(std::vector<float>(host.size(), 0.0f));
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);

  ASSERT_EQ(fake_cuda_test::LaunchAddOne(in, out, 1000, dim3(2), dim3(256), stream), cudaSuccess);

  std::vector<float> result(host.size());
  ASSERT_EQ(cudaMemcpy(result.data(), out, 1000 * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(result[i], static_cast<float>(i) + 1.0f) << i;
  const auto launches = Launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].kernel, "AddOneKernel");
  EXPECT_EQ(launches[0].grid.x, 2u);
  EXPECT_EQ(launches[0].block.x, 256u);
  EXPECT_EQ(launches[0].stream, stream);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// The extents differ between most axes, so mixed-up indices would tend to show as a count other
// than 1. The grid has 12 blocks of 24 threads, 288 counters in all.
TEST_F(FakeCudaLaunchTest, EveryThreadOfAThreeDimensionalGridRunsOnce) {
  const dim3 grid(3, 2, 2);
  const dim3 block(4, 3, 2);
  const int total = 3 * 2 * 2 * 4 * 3 * 2;
  void* visits = nullptr;
  ASSERT_EQ(cudaMalloc(&visits, total * sizeof(int)), cudaSuccess);
  owned_.push_back(visits);
  // Needed because fresh device memory is filled with 0xFF bytes, so the int counters would
  // otherwise start at -1.
  ASSERT_EQ(cudaMemset(visits, 0, total * sizeof(int)), cudaSuccess);

  ASSERT_EQ(fake_cuda_test::LaunchCountVisits(static_cast<int*>(visits), grid, block), cudaSuccess);

  std::vector<int> host(total);
  ASSERT_EQ(cudaMemcpy(host.data(), visits, total * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
  for (int i = 0; i < total; ++i) EXPECT_EQ(host[i], 1) << i;
}

// Each thread's output has to come from its mirror thread in the same block, so the values must be
// shared before any are read back. For block 1 and thread 0 the expected element is 64 + 63 = 127.
// Both values of the `dynamic` flag are run.
TEST_F(FakeCudaLaunchTest, BlockProgramPhasesSeeEveryThreadsSharedWrites) {
  for (bool dynamic : {false, true}) {
    std::vector<float> host(3 * 64);
    std::iota(host.begin(), host.end(), 0.0f);
    float* in = DeviceFloats(host);
    // The input holds 0 to 191, so an element still at -1 was never written.
    float* out = DeviceFloats(std::vector<float>(host.size(), -1.0f));

    ASSERT_EQ(fake_cuda_test::LaunchReverseBlocks(in, out, 3, 64, dynamic), cudaSuccess);

    std::vector<float> result(host.size());
    ASSERT_EQ(cudaMemcpy(result.data(), out, result.size() * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    for (int b = 0; b < 3; ++b)
      for (int t = 0; t < 64; ++t)
        ASSERT_EQ(result[b * 64 + t], host[b * 64 + 63 - t]) << dynamic << " " << b << " " << t;
  }
  EXPECT_EQ(LaunchedKernelNames(), (std::vector<std::string>{"ReverseBlockKernel<false>", "ReverseBlockKernel<true>"}));
}

TEST_F(FakeCudaLaunchTest, InvalidConfigurationsFailAndLeaveTheLastError) {
  struct Case {
    dim3 grid;
    dim3 block;
  };
  // Each row breaks a limit in its own way: an empty grid or block, too many threads along x,
  // sides that fit but multiply to 32 * 32 * 2 = 2048 threads, a grid y or z of 65536, and a block
  // z of 65 although the block has only 65 threads.
  const Case cases[] = {
      {dim3(0), dim3(32)},       {dim3(1), dim3(0)},           {dim3(1), dim3(2048)},     {dim3(1), dim3(32, 32, 2)},
      {dim3(1, 65536), dim3(1)}, {dim3(1, 1, 65536), dim3(1)}, {dim3(1), dim3(1, 1, 65)},
  };
  float* data = DeviceFloats(std::vector<float>(4, 0.0f));
  for (const Case& c : cases) {
    EXPECT_EQ(fake_cuda_test::LaunchAddOne(data, data, 4, c.grid, c.block, nullptr), cudaErrorInvalidConfiguration);
    // Peeking leaves the error in place, and the first cudaGetLastError returns and clears it, so
    // the second reports success. This also gives the next case a clean start.
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
  EXPECT_TRUE(Launches().empty());
  // Rejected launches are still recorded as calls, though Launches() keeps only the successful
  // ones.
  EXPECT_EQ(orvane::fake_cuda::CountCalls("cudaLaunchKernel"), std::size(cases));
}

// 48 KiB is accepted without any setup, while 64 KiB is refused until the attribute is raised for
// this kernel. The raised limit then shows in the kernel's reported attributes too.
TEST_F(FakeCudaLaunchTest, DynamicSharedMemoryAboveTheDefaultNeedsTheAttribute) {
  EXPECT_EQ(fake_cuda_test::LaunchWithSharedBytes(48 * 1024), cudaSuccess);
  EXPECT_EQ(fake_cuda_test::LaunchWithSharedBytes(64 * 1024), cudaErrorInvalidValue);
  cudaGetLastError();
  ASSERT_EQ(cudaFuncSetAttribute(fake_cuda_test::SharedBytesKernelAddress(),
                                 cudaFuncAttributeMaxDynamicSharedMemorySize, 64 * 1024),
            cudaSuccess);
  EXPECT_EQ(fake_cuda_test::LaunchWithSharedBytes(64 * 1024), cudaSuccess);
  cudaFuncAttributes attributes{};
  ASSERT_EQ(cudaFuncGetAttributes(&attributes, fake_cuda_test::SharedBytesKernelAddress()), cudaSuccess);
  EXPECT_EQ(attributes.maxDynamicSharedSizeBytes, 64 * 1024);
  EXPECT_EQ(attributes.maxThreadsPerBlock, 1024);
}

TEST_F(FakeCudaLaunchTest, ScriptedKernelAttributesAreReported) {
  cudaFuncAttributes scripted{};
  scripted.numRegs = 77;
  scripted.sharedSizeBytes = 123;
  // The override is stored under the kernel's name, while the query below goes by its address, so
  // this also covers the link between the two.
  orvane::fake_cuda::SetKernelAttributes("SharedBytesKernel", scripted);
  cudaFuncAttributes attributes{};
  ASSERT_EQ(cudaFuncGetAttributes(&attributes, fake_cuda_test::SharedBytesKernelAddress()), cudaSuccess);
  EXPECT_EQ(attributes.numRegs, 77);
  EXPECT_EQ(attributes.sharedSizeBytes, 123u);
}

TEST_F(FakeCudaLaunchTest, UnregisteredKernelIsAnInvalidDeviceFunction) {
  EXPECT_EQ(fake_cuda_test::LaunchUnregistered(), cudaErrorInvalidDeviceFunction);
  EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "invalid device function");
}

TEST_F(FakeCudaLaunchTest, InjectedLaunchFailureSkipsTheKernel) {
  float* data = DeviceFloats({1.0f, 2.0f});
  // Matches by kernel name, so the other runtime calls do not count towards the skip. The skip of
  // 1 lets the first launch through, the second fails, and the entry is then gone, so the third
  // runs. The first element goes from 1 to 3.
  orvane::fake_cuda::FailCall("AddOneKernel", cudaErrorLaunchOutOfResources, 1);

  EXPECT_EQ(fake_cuda_test::LaunchAddOne(data, data, 2, dim3(1), dim3(32), nullptr), cudaSuccess);
  EXPECT_EQ(fake_cuda_test::LaunchAddOne(data, data, 2, dim3(1), dim3(32), nullptr), cudaErrorLaunchOutOfResources);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchOutOfResources);
  EXPECT_EQ(fake_cuda_test::LaunchAddOne(data, data, 2, dim3(1), dim3(32), nullptr), cudaSuccess);

  float host[2];
  ASSERT_EQ(cudaMemcpy(host, data, sizeof host, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(host[0], 3.0f);  // two of three launches ran
  EXPECT_EQ(Launches().size(), 2u);
}

TEST_F(FakeCudaLaunchTest, KernelsFlushDenormalsToZero) {
  // Smaller than the smallest normal float, about 1.18e-38, but still representable as a denormal.
  const float denormal = 1e-40f;
  // Makes sure the host side has not already turned the value into zero before the kernel gets it.
  ASSERT_NE(denormal, 0.0f);
  float* data = DeviceFloats({denormal});
  ASSERT_EQ(fake_cuda_test::LaunchAddOne(data, data, 1, dim3(1), dim3(1), nullptr), cudaSuccess);
  float host = 0.0f;
  ASSERT_EQ(cudaMemcpy(&host, data, sizeof host, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(host, 1.0f);
  EXPECT_NE(denormal + 0.0f, 0.0f);  // the host code outside kernels keeps denormals
}

// Each host thread adds one to its own buffer 25 times, so every element must end at 25. An index
// leaking from one launch into another would leave some elements too high or too low.
TEST_F(FakeCudaLaunchTest, LaunchesFromSeveralHostThreadsKeepTheirOwnIndices) {
  constexpr int kThreads = 4, kRounds = 25, kCount = 777;
  std::vector<float*> buffers;
  for (int t = 0; t < kThreads; ++t) buffers.push_back(DeviceFloats(std::vector<float>(kCount, 0.0f)));
  std::vector<std::thread> threads;
  // `t` is captured by value because the loop changes it while the threads are already running.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // A failed ASSERT here leaves only this thread's lambda, and the checks after the join still
      // run.
      for (int r = 0; r < kRounds; ++r)
        ASSERT_EQ(fake_cuda_test::LaunchAddOne(buffers[t], buffers[t], kCount, dim3(3), dim3(64), nullptr),
                  cudaSuccess);
    });
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    std::vector<float> host(kCount);
    ASSERT_EQ(cudaMemcpy(host.data(), buffers[t], kCount * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(host[i], static_cast<float>(kRounds)) << t << " " << i;
  }
  // 4 threads times 25 rounds is 100 records, so none may be lost when calls finish at the same
  // time.
  EXPECT_EQ(Launches().size(), static_cast<std::size_t>(kThreads * kRounds));
}

// EXPECT_DEATH runs the launch in a child process and matches the text against its error output,
// so the abort does not end the test run. No fixture is needed, as no device buffers are set up
// here.
TEST(FakeCudaBarrierTest, BarrierOutsideABlockProgramAborts) {
  EXPECT_DEATH(fake_cuda_test::LaunchBarrierOutsideProgram(), "outside a block program");
}

}  // namespace
