#pragma once

// Device memory and records for GpuKernelKit tests on the fake CUDA runtime.
#include <orvane/cuda/nn/device_tensor.h>
#include <orvane/fake_cuda/fake_cuda.h>

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

namespace gpukernelkit_test {

// Owns device copies of host vectors for one test; everything is freed at the end.
class FakeDevice {
 public:
  FakeDevice() { orvane::fake_cuda::Reset(); }
  ~FakeDevice() {
    for (void* ptr : owned_) cudaFree(ptr);
  }
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  // `count` floats of device memory, NaN-filled as fresh device memory is here.
  float* Alloc(std::size_t count, std::size_t extra_bytes = 0) {
    void* ptr = nullptr;
    EXPECT_EQ(cudaMalloc(&ptr, count * sizeof(float) + extra_bytes), cudaSuccess);
    owned_.push_back(ptr);
    return static_cast<float*>(ptr);
  }

  float* Upload(const std::vector<float>& host) {
    float* ptr = Alloc(host.size());
    EXPECT_EQ(cudaMemcpy(ptr, host.data(), host.size() * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    return ptr;
  }

  static std::vector<float> Download(const float* device, std::size_t count) {
    std::vector<float> host(count);
    EXPECT_EQ(cudaMemcpy(host.data(), device, count * sizeof(float), cudaMemcpyDeviceToHost), cudaSuccess);
    return host;
  }

  // A dense tensor of the given shape holding `host`.
  orvane::cuda::nn::DeviceTensor Tensor(const std::vector<float>& host, std::initializer_list<std::int64_t> shape) {
    return orvane::cuda::nn::DeviceTensor::Contiguous(Upload(host), shape);
  }

  // A dense, NaN-filled tensor of the given shape.
  orvane::cuda::nn::DeviceTensor Empty(std::initializer_list<std::int64_t> shape) {
    std::int64_t n = 1;
    for (std::int64_t extent : shape) n *= extent;
    return orvane::cuda::nn::DeviceTensor::Contiguous(Alloc(static_cast<std::size_t>(n > 0 ? n : 0)), shape);
  }

  static std::vector<float> Download(const orvane::cuda::nn::DeviceTensor& t) {
    return Download(t.data, static_cast<std::size_t>(t.Numel()));
  }

 private:
  std::vector<void*> owned_;
};

// A temporary tensor passed where an output tensor is expected; it lives to the end of the call.
inline orvane::cuda::nn::DeviceTensor& Out(orvane::cuda::nn::DeviceTensor&& t) { return t; }

// Host values 0.5·sin(i·k + phase): smooth, signed, and different for every element.
inline std::vector<float> Pattern(std::size_t count, float k = 0.37f, float phase = 0.1f) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = 0.5f * std::sin(static_cast<float>(i) * k + phase);
  return values;
}

// Every element equal within `tolerance` relative to max(1, |expected|).
inline void ExpectNear(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance = 1e-4f) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const float scale = std::max(1.0f, std::fabs(expected[i]));
    ASSERT_NEAR(actual[i], expected[i], tolerance * scale) << "element " << i;
  }
}

}  // namespace gpukernelkit_test
