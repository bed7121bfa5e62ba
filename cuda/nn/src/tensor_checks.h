#pragma once

// Argument checks and extent reading shared by the tensor operations.
#include <orvane/cuda/nn/device_tensor.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace orvane::cuda::nn {

inline void Require(bool condition, const char* text) {
  if (!condition) throw std::runtime_error(text);
}

inline void Require(bool condition, const std::string& text) {
  if (!condition) throw std::runtime_error(text);
}

// The four extents of a rank-4 NCHW tensor, read as 32-bit integers as the kernels take them.
struct Nchw {
  int n, c, h, w;
  std::int64_t Count() const { return std::int64_t{n} * c * h * w; }
};

inline Nchw ReadNchw(const DeviceTensor& t) {
  return Nchw{static_cast<int>(t.shape[0]), static_cast<int>(t.shape[1]), static_cast<int>(t.shape[2]),
              static_cast<int>(t.shape[3])};
}

// "<name>: tensor must be rank-4 NCHW" / "<name>: null data".
inline void RequireRank4(const DeviceTensor& t, const std::string& name) {
  Require(t.rank == 4, name + ": tensor must be rank-4 NCHW");
  Require(t.data != nullptr, name + ": null data");
}

// "<name>: tensor must be rank-4 NCHW" / "<name>: null data pointer" /
// "<name>: tensor must be contiguous NCHW", as the convolutions check their tensors.
inline void RequireDenseNchw(const DeviceTensor& t, const std::string& name) {
  Require(t.rank == 4, name + ": tensor must be rank-4 NCHW");
  Require(t.data != nullptr, name + ": null data pointer");
  Require(t.IsContiguous(), name + ": tensor must be contiguous NCHW");
}

// "<name>: output spatial size mismatch (expected HoxWo, got HxW)" unless they agree.
inline void RequireOutputSize(int ho, int wo, int h, int w, const std::string& name) {
  Require(ho == h && wo == w, name + ": output spatial size mismatch (expected " + std::to_string(ho) + "x" +
                                  std::to_string(wo) + ", got " + std::to_string(h) + "x" + std::to_string(w) + ")");
}

}  // namespace orvane::cuda::nn
