#pragma once

#include <cuda_runtime.h>

namespace orvane::cuda::nn {

// Validated arguments of a transposed convolution over dense NCHW tensors.
struct ConvTranspose2dArgs {
  const float* in;
  const float* weight;
  const float* bias;  // null for none
  float* out;
  int n, cin, cout, hin, win, ho, wo;
  int kernel_h, kernel_w, stride_h, stride_w, pad_h, pad_w, dilation, groups;
};

void LaunchConvTranspose2dDirect(const ConvTranspose2dArgs& a, cudaStream_t stream);
void LaunchConvTransposeUnpackMosaic(const ConvTranspose2dArgs& a, cudaStream_t stream);

}  // namespace orvane::cuda::nn
