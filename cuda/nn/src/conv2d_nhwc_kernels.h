#pragma once

#include <cuda_runtime.h>

namespace orvane::cuda::nn {

// The 24-channel NHWC 3×3 convolution with bias and ReLU (validated arguments).
void LaunchConv2d3x3Nhwc24(const float* in, float* out, const float* weight, const float* bias, int n, int h, int w,
                           cudaStream_t stream);

}  // namespace orvane::cuda::nn
