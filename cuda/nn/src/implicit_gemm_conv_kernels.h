#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace orvane::cuda::nn {

// The implicit-GEMM 3×3 forward convolution of 32 to 32 NHWC channels: GEMM rows are the
// n·P·Q output pixels, columns the 32 outputs, the reduction the 3·3·32 filter taps.
inline constexpr int kGemmTileM = 128;
inline constexpr int kGemmTileN = 32;
inline constexpr int kGemmTileK = 8;
inline constexpr int kGemmThreads = 64;
inline constexpr int kGemmSharedBytes = 10752;

struct ImplicitGemmConvArgs {
  const float* in;      // NHWC strides (32, w·32, h·w·32)
  const float* filter;  // KRSC strides (32, 3·32, 9·32)
  const float* bias;    // read with all strides 0: bias[k] for every pixel
  float* out;           // NHWC strides (32, Q·32, P·Q·32)
  int n, h, w, p, q;
  dim3 grid;
};

// Launches the kernel with the arguments' grid; the caller checks cudaGetLastError().
void LaunchImplicitGemmConv3x3(const ImplicitGemmConvArgs& args, cudaStream_t stream);

}  // namespace orvane::cuda::nn
