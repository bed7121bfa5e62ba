#pragma once

// Launchers of the NCHW convolution kernels (validated arguments; dense tensors).
#include <orvane/cuda/nn/conv2d.h>

namespace orvane::cuda::nn {

// Arguments every NCHW convolution kernel receives.
struct Conv2dArgs {
  const float* in;
  const float* weight;
  const float* bias;  // used when has_bias
  float* out;
  int n, cin, cout, h, w, ho, wo;
  int kernel_h, kernel_w, stride_h, stride_w, pad_h, pad_w, dilation;
  bool has_bias, relu;
};

// Runs the launch `plan` describes (PlanConv2d) for `args`.
void LaunchConv2d(const Conv2dLaunchPlan& plan, const Conv2dArgs& args, cudaStream_t stream);

// The attributes of the tiled 3×3 kernel for an output-channel tile of `tile_channels`.
cudaError_t GetConv2d3x3TiledAttributes(int tile_channels, cudaFuncAttributes* attributes);

}  // namespace orvane::cuda::nn
