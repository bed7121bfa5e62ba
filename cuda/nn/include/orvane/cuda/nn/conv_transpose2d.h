#pragma once

// Two-dimensional transposed convolution of NCHW tensors, with grouping, dilation and output
// padding.
#include <orvane/cuda/nn/device_tensor.h>
#include <orvane/cuda/nn/gpu_kernel_kit_export.h>
#include <orvane/cuda/nn/workspace_pool_fwd.h>

#include <cuda_runtime.h>

namespace orvane::cuda::nn {

// Weights are dense [in_channels, out_channels / groups, kernel_h, kernel_w]; `bias` holds
// out_channels values or is null.
struct ConvTranspose2dParams {
  int in_channels = 0;
  int out_channels = 0;
  int kernel_h = 1;
  int kernel_w = 1;
  int stride_h = 1;
  int stride_w = 1;
  int pad_h = 0;
  int pad_w = 0;
  int output_padding_h = 0;
  int output_padding_w = 0;
  int dilation = 1;
  int groups = 1;
  const float* weight = nullptr;
  const float* bias = nullptr;
};

// No activation. `pool` is not used and may be null.
ORVANE_GPUKERNELKIT_API void ConvTranspose2d(const DeviceTensor& in, DeviceTensor& out, const ConvTranspose2dParams& p,
                                             cudaStream_t stream, WorkspacePool* pool);

// (in − 1)·stride − 2·pad + dilation·(kernel − 1) + output_padding + 1, or −1 for a negative
// input, pad or output padding, a non-positive dilation, kernel or stride, or an output padding
// not below the stride.
ORVANE_GPUKERNELKIT_API int ConvTranspose2dOutputSize(int in, int pad, int dilation, int kernel, int stride,
                                                      int output_padding);
ORVANE_GPUKERNELKIT_API int ConvTranspose2dOutputHeight(int in_h, const ConvTranspose2dParams& p);
ORVANE_GPUKERNELKIT_API int ConvTranspose2dOutputWidth(int in_w, const ConvTranspose2dParams& p);

// True for the shape that turns 12 packed channels into a 3-channel mosaic at twice the size
// (groups 3, 2×2 kernel, stride 2, no padding), which has a kernel of its own.
ORVANE_GPUKERNELKIT_API bool IsUnpackMosaicConvTranspose(const ConvTranspose2dParams& p);

}  // namespace orvane::cuda::nn
