// The CUDA lens kernels: thin wrappers over the per-pixel bodies of the shared lens source,
// one thread per pixel.
#include <orvane/cuda/launch.cuh>

#include "lens_kernels.h"

namespace orvane::lens_detail {

__global__ void LensVignettingKernel(LensImageView image, LensCalibGpuParams params) {
  const int x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  if (x >= image.cols || y >= image.rows) {
    return;
  }
  LensVignettingPixel(image.data, image.step, x, y, &params);
}
ORVANE_CUDA_KERNEL(LensVignettingKernel);

__global__ void LensWarpGeometryTcaKernel(LensImageView src, LensImageView dst, LensCalibGpuParams params) {
  const int x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  const int y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  if (x >= dst.cols || y >= dst.rows) {
    return;
  }
  *LensPixelAt(dst.data, dst.step, x, y) = LensWarpPixel(src.data, src.step, src.cols, src.rows, x, y, &params);
}
ORVANE_CUDA_KERNEL(LensWarpGeometryTcaKernel);

dim3 LensBlock() { return dim3(16, 16); }

dim3 LensGrid(int cols, int rows) {
  return dim3(static_cast<unsigned>((cols + 15) / 16), static_cast<unsigned>((rows + 15) / 16));
}

void LaunchLensVignetting(LensImageView image, const LensCalibGpuParams& params, cudaStream_t stream) {
  orvane::cuda::LaunchKernel(LensVignettingKernel, LensGrid(image.cols, image.rows), LensBlock(), 0, stream, image,
                             params);
}

void LaunchLensWarp(LensImageView src, LensImageView dst, const LensCalibGpuParams& params, cudaStream_t stream) {
  orvane::cuda::LaunchKernel(LensWarpGeometryTcaKernel, LensGrid(dst.cols, dst.rows), LensBlock(), 0, stream, src, dst,
                             params);
}

}  // namespace orvane::lens_detail
