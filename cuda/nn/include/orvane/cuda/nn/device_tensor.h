#pragma once

// A non-owning view of float data in device memory, shared by the demosaic libraries; each
// library compiles these inline members itself.
#include <cstdint>
#include <initializer_list>
#include <stdexcept>

namespace orvane::cuda::nn {

struct DeviceTensor {
  static constexpr int kMaxRank = 8;

  float* data = nullptr;
  int rank = 0;
  std::int64_t shape[kMaxRank] = {};
  std::int64_t strides[kMaxRank] = {};  // in elements

  // A row-major view: the last dimension is innermost.
  static DeviceTensor Contiguous(float* data, const std::int64_t* shape, int rank) {
    if (static_cast<unsigned>(rank) > static_cast<unsigned>(kMaxRank))
      throw std::runtime_error("DeviceTensor: rank out of range");
    DeviceTensor t;
    t.data = data;
    t.rank = rank;
    std::int64_t stride = 1;
    for (int i = rank - 1; i >= 0; --i) {
      t.strides[i] = stride;
      t.shape[i] = shape[i];
      stride *= shape[i];
    }
    return t;
  }

  static DeviceTensor Contiguous(float* data, std::initializer_list<std::int64_t> shape) {
    return Contiguous(data, shape.begin(), static_cast<int>(shape.size()));
  }

  // Dense row-major layout; dimensions of extent 1 may have any stride, and an empty tensor
  // counts as contiguous.
  bool IsContiguous() const {
    if (rank <= 0) return true;
    std::int64_t expected = 1;
    for (int i = rank - 1; i >= 0; --i) {
      if (shape[i] == 0) return true;
      if (shape[i] != 1 && strides[i] != expected) return false;
      expected *= shape[i];
    }
    return true;
  }

  // A rank-0 tensor is empty, not a scalar.
  std::int64_t Numel() const {
    if (rank <= 0) return 0;
    std::int64_t n = 1;
    for (int i = 0; i < rank; ++i) {
      if (shape[i] < 0) throw std::runtime_error("DeviceTensor: negative shape dimension");
      n *= shape[i];
    }
    return n;
  }
};

}  // namespace orvane::cuda::nn
