// Uploads of weight records: their checks in order, their texts, and what they allocate.
#include <orvane/cuda/nn/upload.h>

#include "orvane/testing/error_of.h"
#include "support/fake_device.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using orvane::cuda::nn::DeviceBuffer;
using orvane::cuda::nn::UploadTo;
using orvane::cuda::nn::UploadToDevice;
using orvane::fake_cuda::LiveAllocationCount;
using orvane::nn::SafetensorsTensor;
using orvane::testing::ErrorOf;

// The value count is separate from the shape so that a test can build a record whose data and
// shape disagree. The default dtype 0 is the one the uploads accept as F32.
SafetensorsTensor Record(std::string name, std::vector<std::int64_t> shape, std::size_t values, int dtype = 0) {
  SafetensorsTensor t;
  t.name = std::move(name);
  t.dtype = dtype;
  t.shape = std::move(shape);
  t.data = gpukernelkit_test::Pattern(values);
  return t;
}

class UploadTest : public ::testing::Test {
 protected:
  gpukernelkit_test::FakeDevice device_;
  // Must stay declared after device_: members are initialised in order, so the count is taken once
  // the FakeDevice constructor has reset the runtime.
  const std::size_t baseline_ = LiveAllocationCount();
};

TEST_F(UploadTest, UploadToDeviceRejectsBadRecordsBeforeAllocating) {
  struct Case {
    SafetensorsTensor record;
    const char* error;
  };
  // The negative extent is reported under the SafetensorsTensor prefix, not UploadToDevice, so
  // callers matching on text see two prefixes.
  const Case cases[] = {
      {Record("w", {2, 3}, 6, 1), "UploadToDevice: only F32 supported"},
      {Record("w", {2, 3}, 5), "UploadToDevice: tensor 'w' data length does not match shape product"},
      {Record("w", {2, -3}, 6), "SafetensorsTensor: negative shape dimension in w"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf([&] { UploadToDevice(c.record, nullptr); }), c.error);
  EXPECT_EQ(orvane::fake_cuda::CountCalls("cudaMalloc"), 0u);
}

TEST_F(UploadTest, UploadToDeviceCopiesTheValues) {
  const SafetensorsTensor t = Record("w", {2, 3}, 6);
  DeviceBuffer<float> buffer = UploadToDevice(t, nullptr);
  ASSERT_EQ(buffer.size(), 6u);
  EXPECT_EQ(gpukernelkit_test::FakeDevice::Download(buffer.get(), 6), t.data);
}

// An empty shape with no values counts as zero elements here, not as a one-element scalar.
TEST_F(UploadTest, EmptyRecordGivesAnEmptyBufferWithoutAllocating) {
  DeviceBuffer<float> buffer = UploadToDevice(Record("e", {}, 0), nullptr);
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.data(), nullptr);
  EXPECT_EQ(orvane::fake_cuda::CountCalls("cudaMalloc"), 0u);
}

// The allocation succeeds and the copy then fails, so the buffer already exists when the exception
// leaves. The live count returning to the baseline shows it was released on the way out.
TEST_F(UploadTest, FailedUploadFreesTheNewBuffer) {
  orvane::fake_cuda::FailCall("cudaMemcpy", cudaErrorLaunchFailure);
  EXPECT_EQ(ErrorOf([&] { UploadToDevice(Record("w", {4}, 4), nullptr); }),
            "DeviceBuffer::Upload: unspecified launch failure");
  EXPECT_EQ(LiveAllocationCount(), baseline_);
  orvane::fake_cuda::FailCall("cudaMalloc", cudaErrorMemoryAllocation);
  EXPECT_EQ(ErrorOf([&] { UploadToDevice(Record("w", {4}, 4), nullptr); }), "DeviceBuffer::cudaMalloc: out of memory");
}

TEST_F(UploadTest, UploadToChecksTheRecordThenTheBufferSize) {
  DeviceBuffer<float> seven(7);
  struct Case {
    SafetensorsTensor record;
    const char* error;
  };
  // All three records hold a shape of 6 against a buffer of 7, so the first two texts prove that
  // dtype and data length are checked before the buffer size. The second even has 7 values,
  // matching the buffer but not its own shape.
  const Case cases[] = {
      {Record("b", {6}, 6, 3), "UploadTo: only F32 supported"},
      {Record("b", {6}, 7), "UploadTo: tensor 'b' data length does not match shape product"},
      {Record("b", {6}, 6), "UploadTo: DeviceBuffer size 7 does not match tensor numel 6 for 'b'"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf([&] { UploadTo(seven, c.record, nullptr); }), c.error);

  const SafetensorsTensor fits = Record("b", {7}, 7);
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  UploadTo(seven, fits, stream);
  EXPECT_EQ(gpukernelkit_test::FakeDevice::Download(seven.get(), 7), fits.data);
  // A default-constructed buffer has size 0, which matches a record of zero elements, so this
  // upload must pass without throwing.
  DeviceBuffer<float> empty;
  UploadTo(empty, Record("none", {0}, 0), stream);
  cudaStreamDestroy(stream);
}

}  // namespace
