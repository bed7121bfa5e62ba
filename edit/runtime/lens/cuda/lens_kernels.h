#pragma once

// Launches of the two CUDA lens kernels. OpenCV stays out of the kernels: images travel as
// plain views. A launch error is left as the thread's last CUDA error for the caller to check.
#include <cstddef>

#include <cuda_runtime.h>

#include "orvane/lens/lens_calib_gpu_params.h"

namespace orvane::lens_detail {

// Rows of 16-byte RGBA float pixels, `step` bytes apart.
struct LensImageView {
  char* data;
  std::size_t step;
  int cols;
  int rows;
};

// Blocks of 16 x 16 threads covering `cols` x `rows`.
dim3 LensBlock();
dim3 LensGrid(int cols, int rows);

void LaunchLensVignetting(LensImageView image, const LensCalibGpuParams& params, cudaStream_t stream);
void LaunchLensWarp(LensImageView src, LensImageView dst, const LensCalibGpuParams& params, cudaStream_t stream);

}  // namespace orvane::lens_detail
