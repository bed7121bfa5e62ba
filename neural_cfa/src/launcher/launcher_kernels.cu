#include <orvane/cuda/launch.cuh>

#include "launcher/cfa_cells.h"
#include "launcher/launcher_kernels.h"

namespace orvane::launcher_kernels {
namespace {

constexpr int kBlockEdge = 16;

__device__ __forceinline__ float* RowOf(PtrStepSz<float> plane, int y) {
  return reinterpret_cast<float*>(reinterpret_cast<char*>(plane.data) + static_cast<size_t>(y) * plane.step);
}

// 0 (denormals flushed) becomes +0; otherwise 2^(p·log2|v|) with v's sign, from the fast base-2
// approximations. NaN stays NaN, ±∞ stays ±∞ for p > 0.
__device__ __forceinline__ float PowSignedDevice(float v, float p) {
  if (v == 0.0f) return 0.0f;
  return copysignf(exp2f(p * __log2f(fabsf(v))), v);
}

__global__ void PowSignedKernelGray(PtrStepSz<float> plane, float p) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= plane.cols || y >= plane.rows) return;
  float* px = RowOf(plane, y) + x;
  *px = PowSignedDevice(*px, p);
}
ORVANE_CUDA_KERNEL(PowSignedKernelGray);

__global__ void PowSignedKernelRgb(PtrStepSz<Float3> plane, float p) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= plane.cols || y >= plane.rows) return;
  float* px =
      reinterpret_cast<float*>(reinterpret_cast<char*>(plane.data) + static_cast<size_t>(y) * plane.step) + 3 * x;
  for (int k = 0; k < 3; ++k) px[k] = PowSignedDevice(px[k], p);
}
ORVANE_CUDA_KERNEL(PowSignedKernelRgb);

// The three masked planes of one pixel: `v` in plane `c`, 0 in the others.
__device__ __forceinline__ void WriteMasked(float* out, size_t plane_size, size_t index, float v, int c) {
  for (int p = 0; p < 3; ++p) out[p * plane_size + index] = c == p ? v : 0.0f;
}

__global__ void PackCfaMosaicKernel(PtrStepSz<float> cfa, float* out, RawCfaPattern pattern) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= cfa.cols || y >= cfa.rows) return;
  const size_t plane_size = static_cast<size_t>(cfa.rows) * cfa.cols;
  WriteMasked(out, plane_size, static_cast<size_t>(y) * cfa.cols + x, RowOf(cfa, y)[x],
              cfa_cells::RgbColor(pattern, y, x));
}
ORVANE_CUDA_KERNEL(PackCfaMosaicKernel);

__global__ void CopyReflectPaddedCfaKernel(PtrStepSz<float> src, PtrStepSz<float> dst, int origin_x, int origin_y) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= dst.cols || y >= dst.rows) return;
  const int sy = cfa_cells::Reflect101(static_cast<std::int64_t>(origin_y) + y, src.rows);
  const int sx = cfa_cells::Reflect101(static_cast<std::int64_t>(origin_x) + x, src.cols);
  RowOf(dst, y)[x] = RowOf(src, sy)[sx];
}
ORVANE_CUDA_KERNEL(CopyReflectPaddedCfaKernel);

__global__ void PackReflectPaddedCfaTileKernel(PtrStepSz<float> cfa, float* out, int origin_x, int origin_y, int height,
                                               int width, RawCfaPattern pattern) {
  const int x = blockIdx.x * blockDim.x + threadIdx.x;
  const int y = blockIdx.y * blockDim.y + threadIdx.y;
  if (x >= width || y >= height) return;
  const int sx = cfa_cells::Reflect101(static_cast<std::int64_t>(origin_x) + x, cfa.cols);
  const int sy = cfa_cells::Reflect101(static_cast<std::int64_t>(origin_y) + y, cfa.rows);
  // The colour of the pixel read, not of the tile position: mirrored values keep their plane.
  WriteMasked(out, static_cast<size_t>(height) * width, static_cast<size_t>(y) * width + x, RowOf(cfa, sy)[sx],
              cfa_cells::RgbColor(pattern, sy, sx));
}
ORVANE_CUDA_KERNEL(PackReflectPaddedCfaTileKernel);

dim3 GridOver(int width, int height) {
  return dim3(static_cast<unsigned>((width + kBlockEdge - 1) / kBlockEdge),
              static_cast<unsigned>((height + kBlockEdge - 1) / kBlockEdge));
}
const dim3 kBlock(kBlockEdge, kBlockEdge);

}  // namespace

cudaError_t LaunchPowSigned(PtrStepSz<float> plane, int channels, float exponent, cudaStream_t stream) {
  const dim3 grid = GridOver(plane.cols, plane.rows);
  if (channels == 3) {
    const PtrStepSz<Float3> rgb{reinterpret_cast<Float3*>(plane.data), plane.step, plane.cols, plane.rows};
    cuda::LaunchKernel(PowSignedKernelRgb, grid, kBlock, 0, stream, rgb, exponent);
  } else {
    cuda::LaunchKernel(PowSignedKernelGray, grid, kBlock, 0, stream, plane, exponent);
  }
  return cudaGetLastError();
}

cudaError_t LaunchPackCfaMosaic(PtrStepSz<float> cfa, float* out, const RawCfaPattern& pattern, cudaStream_t stream) {
  cuda::LaunchKernel(PackCfaMosaicKernel, GridOver(cfa.cols, cfa.rows), kBlock, 0, stream, cfa, out, pattern);
  return cudaGetLastError();
}

cudaError_t LaunchCopyReflectPaddedCfa(PtrStepSz<float> src, PtrStepSz<float> dst, int origin_x, int origin_y,
                                       cudaStream_t stream) {
  cuda::LaunchKernel(CopyReflectPaddedCfaKernel, GridOver(dst.cols, dst.rows), kBlock, 0, stream, src, dst, origin_x,
                     origin_y);
  return cudaGetLastError();
}

cudaError_t LaunchPackReflectPaddedCfaTile(PtrStepSz<float> cfa, float* out, int origin_x, int origin_y, int height,
                                           int width, const RawCfaPattern& pattern, cudaStream_t stream) {
  cuda::LaunchKernel(PackReflectPaddedCfaTileKernel, GridOver(width, height), kBlock, 0, stream, cfa, out, origin_x,
                     origin_y, height, width, pattern);
  return cudaGetLastError();
}

}  // namespace orvane::launcher_kernels
