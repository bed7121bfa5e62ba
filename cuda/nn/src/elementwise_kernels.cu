#include "elementwise_kernels.h"

#include "kernel_launch.h"

#include <orvane/cuda/nn/cuda_check.h>

namespace orvane::cuda::nn {
namespace {

// max(x, 0) that yields 0 for NaN: fmaxf returns the operand that is not NaN.
__host__ __device__ __forceinline__ float ReluValue(float x) { return fmaxf(x, 0.0f); }

__host__ __device__ __forceinline__ float4 ReluValue(float4 v) {
  return make_float4(ReluValue(v.x), ReluValue(v.y), ReluValue(v.z), ReluValue(v.w));
}

__host__ __device__ __forceinline__ float4 MulValue(float4 a, float4 b) {
  return make_float4(a.x * b.x, a.y * b.y, a.z * b.z, a.w * b.w);
}

// Offset of linear element `index` in a tensor of `rank` extents with `strides`.
__host__ __device__ __forceinline__ std::int64_t StridedOffset(std::int64_t index, int rank, const std::int64_t* shape,
                                                               const std::int64_t* strides) {
  std::int64_t offset = 0;
  for (int d = rank - 1; d >= 0; --d) {
    const std::int64_t extent = shape[d];
    offset += (index % extent) * strides[d];
    index /= extent;
  }
  return offset;
}

__global__ void ReluScalarKernel(const float* in, float* out, std::int64_t n) {
  for (std::int64_t i = GridStrideBegin(); i < n; i += GridStrideStep()) out[i] = ReluValue(in[i]);
}
ORVANE_CUDA_KERNEL(ReluScalarKernel);

__global__ void ReluFloat4Kernel(const float4* in, float4* out, std::int64_t n4) {
  for (std::int64_t i = GridStrideBegin(); i < n4; i += GridStrideStep()) out[i] = ReluValue(in[i]);
}
ORVANE_CUDA_KERNEL(ReluFloat4Kernel);

__global__ void ReluStridedKernel(const float* in, float* out, std::int64_t n, StridedReluMeta meta) {
  for (std::int64_t i = GridStrideBegin(); i < n; i += GridStrideStep())
    out[StridedOffset(i, meta.rank, meta.shape, meta.out_strides)] =
        ReluValue(in[StridedOffset(i, meta.rank, meta.shape, meta.in_strides)]);
}
ORVANE_CUDA_KERNEL(ReluStridedKernel);

__global__ void ReluPitched2DKernel(const char* in, std::size_t in_step, char* out, std::size_t out_step, int rows,
                                    int width) {
  const int column = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int row = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  if (column >= width || row >= rows) return;
  const float* in_row = reinterpret_cast<const float*>(in + row * in_step);
  float* out_row = reinterpret_cast<float*>(out + row * out_step);
  out_row[column] = ReluValue(in_row[column]);
}
ORVANE_CUDA_KERNEL(ReluPitched2DKernel);

__global__ void MulScalarKernel(const float* a, const float* b, float* out, std::int64_t n) {
  for (std::int64_t i = GridStrideBegin(); i < n; i += GridStrideStep()) out[i] = a[i] * b[i];
}
ORVANE_CUDA_KERNEL(MulScalarKernel);

__global__ void MulFloat4Kernel(const float4* a, const float4* b, float4* out, std::int64_t n4) {
  for (std::int64_t i = GridStrideBegin(); i < n4; i += GridStrideStep()) out[i] = MulValue(a[i], b[i]);
}
ORVANE_CUDA_KERNEL(MulFloat4Kernel);

__global__ void MulStridedKernel(const float* a, const float* b, float* out, std::int64_t n, StridedMulMeta meta) {
  for (std::int64_t i = GridStrideBegin(); i < n; i += GridStrideStep())
    out[StridedOffset(i, meta.rank, meta.shape, meta.out_strides)] =
        a[StridedOffset(i, meta.rank, meta.shape, meta.a_strides)] *
        b[StridedOffset(i, meta.rank, meta.shape, meta.b_strides)];
}
ORVANE_CUDA_KERNEL(MulStridedKernel);

constexpr std::size_t kVectorAlignment = 16;

bool VectorPathFits(std::int64_t n, const void* a, const void* b, const void* out) {
  return n >= 4 && IsDevicePointerAligned(a, kVectorAlignment) &&
         (b == nullptr || IsDevicePointerAligned(b, kVectorAlignment)) && IsDevicePointerAligned(out, kVectorAlignment);
}

}  // namespace

void LaunchReluContiguous(const float* in, float* out, std::int64_t n, cudaStream_t stream) {
  if (!VectorPathFits(n, in, nullptr, out)) {
    LaunchOverElements("ReluScalarKernel launch", ReluScalarKernel, n, stream, in, out, n);
    return;
  }
  const std::int64_t n4 = n / 4;
  LaunchOverElements("ReluFloat4Kernel launch", ReluFloat4Kernel, n4, stream, reinterpret_cast<const float4*>(in),
                     reinterpret_cast<float4*>(out), n4);
  const std::int64_t tail = n % 4;
  if (tail == 0) return;
  const std::int64_t start = n - tail;
  LaunchChecked("ReluScalarKernel tail launch", ReluScalarKernel, dim3(1), dim3(kThreadsPerBlock), 0, stream,
                in + start, out + start, tail);
}

void LaunchMulContiguous(const float* a, const float* b, float* out, std::int64_t n, cudaStream_t stream) {
  if (!VectorPathFits(n, a, b, out)) {
    LaunchOverElements("MulScalarKernel launch", MulScalarKernel, n, stream, a, b, out, n);
    return;
  }
  const std::int64_t n4 = n / 4;
  LaunchOverElements("MulFloat4Kernel launch", MulFloat4Kernel, n4, stream, reinterpret_cast<const float4*>(a),
                     reinterpret_cast<const float4*>(b), reinterpret_cast<float4*>(out), n4);
  const std::int64_t tail = n % 4;
  if (tail == 0) return;
  const std::int64_t start = n - tail;
  LaunchChecked("MulScalarKernel tail launch", MulScalarKernel, dim3(1), dim3(kThreadsPerBlock), 0, stream, a + start,
                b + start, out + start, tail);
}

void LaunchReluStrided(const float* in, float* out, std::int64_t n, const StridedReluMeta& meta, cudaStream_t stream) {
  LaunchOverElements("ReluStridedKernel launch", ReluStridedKernel, n, stream, in, out, n, meta);
}

void LaunchMulStrided(const float* a, const float* b, float* out, std::int64_t n, const StridedMulMeta& meta,
                      cudaStream_t stream) {
  LaunchOverElements("MulStridedKernel launch", MulStridedKernel, n, stream, a, b, out, n, meta);
}

void LaunchReluPitched(const void* in, std::size_t in_step, void* out, std::size_t out_step, int rows, int width,
                       cudaStream_t stream) {
  if (rows <= 0 || width <= 0) return;
  LaunchChecked("ReluPitched2DKernel launch", ReluPitched2DKernel, dim3(CeilDiv(width, 32), CeilDiv(rows, 8)),
                dim3(32, 8), 0, stream, static_cast<const char*>(in), in_step, static_cast<char*>(out), out_step, rows,
                width);
}

}  // namespace orvane::cuda::nn
