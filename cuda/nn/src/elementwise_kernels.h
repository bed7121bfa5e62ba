#pragma once

// Launchers of the element-wise kernels; arguments are validated by the callers.
#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>

namespace orvane::cuda::nn {

// Kernel parameter records, passed by value: their layout is fixed.
struct StridedReluMeta {
  std::int32_t rank;
  std::int32_t padding;
  std::int64_t shape[8];
  std::int64_t in_strides[8];
  std::int64_t out_strides[8];
};
static_assert(sizeof(StridedReluMeta) == 200);
static_assert(offsetof(StridedReluMeta, shape) == 8 && offsetof(StridedReluMeta, in_strides) == 72 &&
              offsetof(StridedReluMeta, out_strides) == 136);

struct StridedMulMeta {
  std::int32_t rank;
  std::int32_t padding;
  std::int64_t shape[8];
  std::int64_t a_strides[8];
  std::int64_t b_strides[8];
  std::int64_t out_strides[8];
};
static_assert(sizeof(StridedMulMeta) == 264);
static_assert(offsetof(StridedMulMeta, a_strides) == 72 && offsetof(StridedMulMeta, b_strides) == 136 &&
              offsetof(StridedMulMeta, out_strides) == 200);

// Dense data: the float4 kernel plus a scalar tail when every pointer is 16-byte aligned and
// n ≥ 4, else the scalar kernel. `b` is null for ReLU.
void LaunchReluContiguous(const float* in, float* out, std::int64_t n, cudaStream_t stream);
void LaunchMulContiguous(const float* a, const float* b, float* out, std::int64_t n, cudaStream_t stream);
void LaunchReluStrided(const float* in, float* out, std::int64_t n, const StridedReluMeta& meta, cudaStream_t stream);
void LaunchMulStrided(const float* a, const float* b, float* out, std::int64_t n, const StridedMulMeta& meta,
                      cudaStream_t stream);
// Rows of `width` floats, each matrix addressed by its own byte step.
void LaunchReluPitched(const void* in, std::size_t in_step, void* out, std::size_t out_step, int rows, int width,
                       cudaStream_t stream);

}  // namespace orvane::cuda::nn
