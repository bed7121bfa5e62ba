/*
 * Owns a block of device floats from cudaMalloc to cudaFree and copies it whole to and from host
 * vectors. A failed allocation or copy becomes a std::runtime_error, so a test stops at the call
 * that went wrong. ReadDevice does the same download for a bare device pointer, without taking
 * ownership.
 */
#pragma once

// Float arrays in device memory for tests, filled from and read back to the host through the
// runtime's own copies.

#include <cuda_runtime.h>

#include <stdexcept>
#include <vector>

namespace orvane::neural_cfa::test {

class DeviceArray {
 public:
  explicit DeviceArray(size_t count) : count_(count) {
    if (cudaMalloc(reinterpret_cast<void**>(&data_), count * sizeof(float)) != cudaSuccess)
      throw std::runtime_error("DeviceArray: cudaMalloc failed");
  }
  // The delegated constructor has finished before the upload starts, so the object already counts
  // as constructed: if the copy throws, the destructor still runs and frees data_.
  explicit DeviceArray(const std::vector<float>& host) : DeviceArray(host.size()) {
    if (cudaMemcpy(data_, host.data(), host.size() * sizeof(float), cudaMemcpyHostToDevice) != cudaSuccess)
      throw std::runtime_error("DeviceArray: upload failed");
  }
  ~DeviceArray() { (void)cudaFree(data_); }
  // A copy would hold the same data_, and the two destructors would free it twice.
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;

  float* data() const { return data_; }
  size_t size() const { return count_; }
  std::vector<float> Read() const {
    std::vector<float> host(count_);
    if (cudaMemcpy(host.data(), data_, count_ * sizeof(float), cudaMemcpyDeviceToHost) != cudaSuccess)
      throw std::runtime_error("DeviceArray: download failed");
    return host;
  }

 private:
  float* data_ = nullptr;
  size_t count_ = 0;
};

inline std::vector<float> ReadDevice(const float* device, size_t count) {
  std::vector<float> host(count);
  if (cudaMemcpy(host.data(), device, count * sizeof(float), cudaMemcpyDeviceToHost) != cudaSuccess)
    throw std::runtime_error("ReadDevice: download failed");
  return host;
}

}  // namespace orvane::neural_cfa::test
