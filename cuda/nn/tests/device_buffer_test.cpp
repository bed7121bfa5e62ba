// DeviceBuffer ownership and uploads on the fake CUDA runtime.
#include <orvane/cuda/nn/device_buffer.h>

#include "orvane/testing/error_of.h"
#include "support/fake_device.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using orvane::cuda::nn::DeviceBuffer;
using orvane::fake_cuda::LiveAllocationCount;
using orvane::testing::ErrorOf;

// Members are initialised in declaration order, so baseline_ is read after device_ exists. Tests
// compare against this count instead of zero, which keeps them independent of whatever was already
// allocated.
class DeviceBufferTest : public ::testing::Test {
 protected:
  gpukernelkit_test::FakeDevice device_;
  const std::size_t baseline_ = LiveAllocationCount();
};

TEST_F(DeviceBufferTest, AllocatesOnlyForANonZeroCountAndFreesOnDestruction) {
  {
    DeviceBuffer<float> empty;
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_EQ(empty.size(), 0u);
    DeviceBuffer<float> none(0);
    EXPECT_EQ(none.data(), nullptr);
    DeviceBuffer<float> four(4);
    EXPECT_NE(four.data(), nullptr);
    EXPECT_EQ(four.size(), 4u);
    EXPECT_EQ(four.bytes(), 16u);
    // Three buffers are alive here, but the default-constructed one and the one of zero elements
    // hold no memory.
    EXPECT_EQ(LiveAllocationCount(), baseline_ + 1);
  }
  EXPECT_EQ(LiveAllocationCount(), baseline_);
  // Checked as a call count too, since a zero-sized cudaMalloc might leave no trace in the live
  // count.
  EXPECT_EQ(orvane::fake_cuda::CountCalls("cudaMalloc"), 1u);
}

TEST_F(DeviceBufferTest, FailedAllocationThrowsTheCheckText) {
  orvane::fake_cuda::FailCall("cudaMalloc", cudaErrorMemoryAllocation);
  EXPECT_EQ(ErrorOf([] { DeviceBuffer<float> b(8); }), "DeviceBuffer::cudaMalloc: out of memory");
  // The constructor threw, so no destructor will run; nothing may remain allocated.
  EXPECT_EQ(LiveAllocationCount(), baseline_);
}

TEST_F(DeviceBufferTest, MoveLeavesTheSourceEmptyAndOwned) {
  DeviceBuffer<float> a(3);
  float* ptr = a.data();
  DeviceBuffer<float> b(std::move(a));
  // Reading the moved-from buffer is intended: the class promises a null pointer and zero size
  // afterwards, so a's destructor has nothing to free.
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(b.data(), ptr);
  EXPECT_EQ(b.size(), 3u);

  DeviceBuffer<float> c(5);
  c = std::move(b);  // frees c's own memory first
  EXPECT_EQ(c.data(), ptr);
  // The five-float block is gone and the three-float one has merely changed hands.
  EXPECT_EQ(LiveAllocationCount(), baseline_ + 1);
  // The alias turns the next line into a self-move, which must keep the memory instead of freeing
  // it before taking it over.
  auto& self = c;
  c = std::move(self);
  EXPECT_EQ(c.data(), ptr);
  c.Reset();
  EXPECT_EQ(c.data(), nullptr);
  EXPECT_EQ(LiveAllocationCount(), baseline_);
}

TEST_F(DeviceBufferTest, WrappedMemoryIsNeverFreed) {
  float* foreign = device_.Alloc(6);
  const std::size_t live = LiveAllocationCount();
  {
    DeviceBuffer<float> wrapped = DeviceBuffer<float>::Wrap(foreign, 6);
    EXPECT_EQ(wrapped.get(), foreign);
    // The non-owning state has to travel with the move; otherwise the new holder would free
    // foreign memory at the end of the block.
    DeviceBuffer<float> moved(std::move(wrapped));
  }
  EXPECT_EQ(LiveAllocationCount(), live);
  EXPECT_EQ(orvane::fake_cuda::CountCalls("cudaFree"), 0u);
}

TEST_F(DeviceBufferTest, UploadChecksSizeAndPointerAndPicksTheCopyByStream) {
  DeviceBuffer<float> buffer(4);
  EXPECT_EQ(ErrorOf([&] {
              buffer.Upload(std::vector<float>{1, 2, 3}, nullptr);
            }),
            "DeviceBuffer::Upload size mismatch");
  // The count matches the buffer here, so the null pointer is the sole fault.
  EXPECT_EQ(ErrorOf([&] { buffer.Upload(nullptr, 4, nullptr); }), "DeviceBuffer::Upload null host pointer");
  DeviceBuffer<float> empty;
  // A null pointer with zero elements is accepted; an exception here would fail the test.
  empty.Upload(nullptr, 0, nullptr);

  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  // Cleared after the stream is created, so the recorded calls are just the two copies.
  orvane::fake_cuda::ClearCalls();
  buffer.Upload(std::vector<float>{1, 2, 3, 4}, nullptr);
  // A named vector keeps the host data alive past the asynchronous copy, and it serves as the
  // expected content below.
  const std::vector<float> second{5, 6, 7, 8};
  buffer.Upload(second, stream);
  const auto calls = orvane::fake_cuda::Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].api, "cudaMemcpy");
  EXPECT_EQ(calls[1].api, "cudaMemcpyAsync");
  EXPECT_EQ(calls[1].stream, stream);
  EXPECT_EQ(gpukernelkit_test::FakeDevice::Download(buffer.get(), 4), second);

  orvane::fake_cuda::FailCall("cudaMemcpyAsync", cudaErrorIllegalAddress);
  EXPECT_EQ(ErrorOf([&] { buffer.Upload(second, stream); }),
            "DeviceBuffer::Upload: an illegal memory access was encountered");
  cudaStreamDestroy(stream);
}

}  // namespace
