// Streams, events and errors of the fake runtime.
#include <orvane/fake_cuda/fake_cuda.h>

#include <gtest/gtest.h>

namespace {

// The tests change runtime state such as scripted times, pending errors and the device count, so
// each begins with Reset instead of relying on what an earlier test left.
class FakeCudaStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { orvane::fake_cuda::Reset(); }
};

TEST_F(FakeCudaStreamTest, StreamsAreCheckedOnUseAndCounted) {
  const std::size_t before = orvane::fake_cuda::LiveStreamCount();
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
  EXPECT_EQ(orvane::fake_cuda::LiveStreamCount(), before + 1);
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  // Null and cudaStreamPerThread are built-in handles that nobody creates, so they must be
  // accepted without counting as live streams.
  EXPECT_EQ(cudaStreamSynchronize(nullptr), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(cudaStreamPerThread), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  EXPECT_EQ(orvane::fake_cuda::LiveStreamCount(), before);
  // The variable still holds the old handle after the destroy, which lets the test present a dead
  // stream to the runtime.
  EXPECT_EQ(cudaStreamSynchronize(stream), cudaErrorInvalidResourceHandle);
  // A fill of zero bytes has nothing to write, yet the stream is still checked, so an empty
  // operation does not hide a dead handle.
  EXPECT_EQ(cudaMemsetAsync(nullptr, 0, 0, stream), cudaErrorInvalidResourceHandle);
}

// Each successful query takes the next scripted value: 1.5, then 4.0, then 0 once the script has
// run out. The events themselves do not influence the number, only whether the query is accepted.
TEST_F(FakeCudaStreamTest, ElapsedTimesFollowTheScript) {
  orvane::fake_cuda::ScriptElapsedTimes({1.5f, 4.0f});
  cudaEvent_t start = nullptr, end = nullptr, untimed = nullptr;
  ASSERT_EQ(cudaEventCreate(&start), cudaSuccess);
  ASSERT_EQ(cudaEventCreate(&end), cudaSuccess);
  ASSERT_EQ(cudaEventCreateWithFlags(&untimed, cudaEventDisableTiming), cudaSuccess);
  float ms = -1.0f;
  // This rejected query must not use up a scripted value, since the first successful one below
  // still receives 1.5.
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, end), cudaErrorInvalidResourceHandle);  // not recorded
  ASSERT_EQ(cudaEventRecord(start, nullptr), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(end, nullptr), cudaSuccess);
  ASSERT_EQ(cudaEventRecord(untimed, nullptr), cudaSuccess);
  ASSERT_EQ(cudaEventSynchronize(end), cudaSuccess);
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, end), cudaSuccess);
  EXPECT_EQ(ms, 1.5f);
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, end), cudaSuccess);
  EXPECT_EQ(ms, 4.0f);
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, end), cudaSuccess);
  EXPECT_EQ(ms, 0.0f);
  // The event has been recorded by now, so the refusal comes from cudaEventDisableTiming alone.
  EXPECT_EQ(cudaEventElapsedTime(&ms, start, untimed), cudaErrorInvalidResourceHandle);
  for (cudaEvent_t event : {start, end, untimed}) EXPECT_EQ(cudaEventDestroy(event), cudaSuccess);
  EXPECT_EQ(cudaEventDestroy(start), cudaErrorInvalidResourceHandle);
}

// A pending error can be collected in two ways. A synchronisation returns it once and leaves it as
// the last error, which a later successful call does not clear; cudaGetLastError can also take it
// directly, with no synchronisation between.
TEST_F(FakeCudaStreamTest, PendingErrorSurfacesAtTheNextSynchronisation) {
  orvane::fake_cuda::SetPendingError(cudaErrorLaunchFailure);
  // Peeking leaves the error in place, so the synchronisation on the next line still has it to
  // report.
  EXPECT_EQ(cudaPeekAtLastError(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);  // the failed call left it, as any failure does
  orvane::fake_cuda::SetPendingError(cudaErrorIllegalAddress);
  EXPECT_EQ(cudaGetLastError(), cudaErrorIllegalAddress);
  // Reading the last error clears it, so the second read finds none.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(FakeCudaStreamTest, ErrorTextsAreTheRuntimes) {
  const std::pair<cudaError_t, const char*> texts[] = {
      {cudaSuccess, "no error"},
      {cudaErrorInvalidValue, "invalid argument"},
      {cudaErrorMemoryAllocation, "out of memory"},
      {cudaErrorInvalidConfiguration, "invalid configuration argument"},
      {cudaErrorInvalidResourceHandle, "invalid resource handle"},
      {cudaErrorLaunchFailure, "unspecified launch failure"},
      {cudaErrorIllegalAddress, "an illegal memory access was encountered"},
  };
  // EXPECT_STREQ compares the characters; a plain equality check would compare the two pointers.
  for (const auto& [error, text] : texts) EXPECT_STREQ(cudaGetErrorString(error), text);
  EXPECT_STREQ(cudaGetErrorName(cudaErrorMemoryAllocation), "cudaErrorMemoryAllocation");
}

// The counter is checked right after the launch with no synchronisation, so the function has to
// have run by the time the call returns. The lambda captures nothing, as a plain function pointer
// is needed, and reaches the counter through the user data pointer.
TEST_F(FakeCudaStreamTest, HostFunctionsRunInStreamOrder) {
  int calls = 0;
  ASSERT_EQ(cudaLaunchHostFunc(
                nullptr, [](void* data) { ++*static_cast<int*>(data); }, &calls),
            cudaSuccess);
  EXPECT_EQ(calls, 1);
}

TEST_F(FakeCudaStreamTest, DeviceQueriesDescribeOneDevice) {
  // The starting values differ from the expected 1, 0 and 8, so a query that wrote nothing would
  // fail its check.
  int count = 0, device = -1, major = 0;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(cudaGetDevice(&device), cudaSuccess);
  EXPECT_EQ(device, 0);
  EXPECT_EQ(cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, 0), cudaSuccess);
  EXPECT_EQ(major, 8);
  EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
  // With no devices the count query itself fails with cudaErrorNoDevice instead of succeeding with
  // a count of 0.
  orvane::fake_cuda::SetDeviceCount(0);
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
  EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "no CUDA-capable device is detected");
}

}  // namespace
