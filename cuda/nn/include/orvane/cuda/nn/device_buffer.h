#pragma once

// An owning, move-only array in device memory (float is the only element type used).
#include <orvane/cuda/nn/cuda_check.h>

#include <cuda_runtime.h>

#include <cstddef>
#include <stdexcept>
#include <vector>

namespace orvane::cuda::nn {

template <class T>
class DeviceBuffer {
 public:
  DeviceBuffer() = default;

  explicit DeviceBuffer(std::size_t count) : count_(count) {
    if (count != 0)
      CheckCuda(cudaMalloc(reinterpret_cast<void**>(&ptr_), count * sizeof(T)), "DeviceBuffer::cudaMalloc");
  }

  // A buffer over memory it does not own and never frees.
  static DeviceBuffer Wrap(T* ptr, std::size_t count) {
    DeviceBuffer buffer;
    buffer.ptr_ = ptr;
    buffer.count_ = count;
    buffer.owned_ = false;
    return buffer;
  }

  DeviceBuffer(DeviceBuffer&& other) noexcept : ptr_(other.ptr_), count_(other.count_), owned_(other.owned_) {
    other.ptr_ = nullptr;
    other.count_ = 0;
    other.owned_ = true;
  }

  DeviceBuffer& operator=(DeviceBuffer&& other) noexcept {
    if (this != &other) {
      Reset();
      ptr_ = other.ptr_;
      count_ = other.count_;
      owned_ = other.owned_;
      other.ptr_ = nullptr;
      other.count_ = 0;
      other.owned_ = true;
    }
    return *this;
  }

  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;

  ~DeviceBuffer() { Reset(); }

  void Reset() noexcept {
    if (owned_ && ptr_ != nullptr) (void)cudaFree(ptr_);  // nothing to do about a failed free here
    ptr_ = nullptr;
    count_ = 0;
    owned_ = true;
  }

  T* data() { return ptr_; }
  const T* get() const { return ptr_; }
  std::size_t size() const { return count_; }
  std::size_t bytes() const { return count_ * sizeof(T); }

  void Upload(const std::vector<T>& host, cudaStream_t stream) { Upload(host.data(), host.size(), stream); }

  // Host to device; synchronous without a stream. With a stream, `host` must stay valid until
  // the copy has run.
  void Upload(const T* host, std::size_t count, cudaStream_t stream) {
    if (count != count_) throw std::runtime_error("DeviceBuffer::Upload size mismatch");
    if (count_ == 0) return;
    if (host == nullptr) throw std::runtime_error("DeviceBuffer::Upload null host pointer");
    const cudaError_t err = stream == nullptr ? cudaMemcpy(ptr_, host, bytes(), cudaMemcpyHostToDevice)
                                              : cudaMemcpyAsync(ptr_, host, bytes(), cudaMemcpyHostToDevice, stream);
    CheckCuda(err, "DeviceBuffer::Upload");
  }

 private:
  T* ptr_ = nullptr;
  std::size_t count_ = 0;
  bool owned_ = true;
};

}  // namespace orvane::cuda::nn
