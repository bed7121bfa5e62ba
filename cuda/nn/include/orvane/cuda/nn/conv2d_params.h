#pragma once

namespace orvane::cuda::nn {

// A two-dimensional convolution. Weights are [out_channels, in_channels, kernel_h, kernel_w]
// dense in device memory; `bias` holds out_channels values or is null.
struct Conv2dParams {
  int in_channels = 0;
  int out_channels = 0;
  int kernel_h = 1;
  int kernel_w = 1;
  int stride_h = 1;
  int stride_w = 1;
  int pad_h = 0;  // zero padding on both sides
  int pad_w = 0;
  int dilation = 1;  // both axes
  int groups = 1;
  const float* weight = nullptr;
  const float* bias = nullptr;
};

}  // namespace orvane::cuda::nn
