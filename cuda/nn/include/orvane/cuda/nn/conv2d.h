#pragma once

// Two-dimensional convolution of NCHW tensors, with the kernel chosen by the convolution's shape,
// and the fixed-shape NHWC 3×3 convolution of the 24-channel trunk.
#include <orvane/cuda/nn/conv2d_params.h>
#include <orvane/cuda/nn/device_tensor.h>
#include <orvane/cuda/nn/gpu_kernel_kit_export.h>
#include <orvane/cuda/nn/workspace_pool_fwd.h>

#include <cuda_runtime.h>

namespace orvane::cuda::nn {

// out = conv(in) + bias (when p.bias is set). `pool` is not used and may be null.
ORVANE_GPUKERNELKIT_API void Conv2d(const DeviceTensor& in, DeviceTensor& out, const Conv2dParams& p,
                                    cudaStream_t stream, WorkspacePool* pool);
// out = max(0, conv(in) + bias).
ORVANE_GPUKERNELKIT_API void Conv2dBiasRelu(const DeviceTensor& in, DeviceTensor& out, const Conv2dParams& p,
                                            cudaStream_t stream, WorkspacePool* pool);

// ⌊(in + 2·pad − dilation·(kernel − 1) − 1) / stride⌋ + 1, or −1 for a negative input or pad or
// a non-positive dilation, kernel or stride.
ORVANE_GPUKERNELKIT_API int Conv2dOutputSize(int in, int pad, int dilation, int kernel, int stride);
ORVANE_GPUKERNELKIT_API int Conv2dOutputHeight(int in_h, const Conv2dParams& p);
ORVANE_GPUKERNELKIT_API int Conv2dOutputWidth(int in_w, const Conv2dParams& p);

// The kernel family a convolution runs on, chosen from its shape alone.
enum class Conv2dPath {
  kPointwiseSmallCout,  // 1×1, 24 or 32 inputs to 3 or 12 outputs
  kPointwiseTiled,      // other 1×1
  k2x2Stride2,
  k3x3Tiled,  // 3×3, stride 1, no padding
  kDirect,
};

struct Conv2dLaunchPlan {
  Conv2dPath path = Conv2dPath::kDirect;
  const char* kernel = "";  // the kernel's name, as in its launch text
  int tile_channels = 0;    // outputs per thread of the small-output and 3×3 kernels
  dim3 grid{0, 0, 0};       // a dimension of 0 means nothing is launched
  dim3 block{0, 0, 0};
  int dynamic_shared_bytes = 0;
};

// The launch a valid convolution of an [n, p.in_channels, h, w] input into ho × wo outputs gets.
ORVANE_GPUKERNELKIT_API Conv2dLaunchPlan PlanConv2d(const Conv2dParams& p, int n, int h, int w, int ho, int wo);

// Output channels per block of the tiled 3×3 kernel: 32, 24, 16 or 8.
ORVANE_GPUKERNELKIT_API int Conv2d3x3TileChannels(int out_channels);

struct Conv2d3x3KernelInfo {
  const char* kernel_name = nullptr;
  int in_channels = 0;
  int out_channels = 0;
  int registers = 0;
  int static_shared_bytes = 0;
  int max_dynamic_shared_bytes = 0;
  int max_threads_per_block = 0;
  int threads_per_block = 0;
  int dynamic_shared_bytes = 0;
};

// Resources of the tiled 3×3 kernel a convolution with `out_channels` outputs would use; false for
// a null `info` or a channel count below 1.
ORVANE_GPUKERNELKIT_API bool QueryConv2d3x3KernelInfo(int in_channels, int out_channels, Conv2d3x3KernelInfo* info);

// The tiled 3×3 launch for one output-channel tile, as Conv2d makes it.
template <int TileH, int TileW, int TileCout, int CinChunk>
void LaunchConv2d3x3Tiled(const float* input, const float* weights, const float* bias, float* output, int n,
                          int in_channels, int out_channels, int h, int w, int ho, int wo, bool has_bias, bool relu,
                          cudaStream_t stream);
#define ORVANE_CONV3X3_TILE(T)                                                    \
  extern template ORVANE_GPUKERNELKIT_API void LaunchConv2d3x3Tiled<8, 16, T, 8>( \
      const float*, const float*, const float*, float*, int, int, int, int, int, int, int, bool, bool, cudaStream_t);
ORVANE_CONV3X3_TILE(8)
ORVANE_CONV3X3_TILE(16)
ORVANE_CONV3X3_TILE(24)
ORVANE_CONV3X3_TILE(32)
#undef ORVANE_CONV3X3_TILE

// Valid 3×3 convolution, stride 1, with bias and ReLU, of an NHWC [n, h, w, 24] input into
// [n, h − 2, w − 2, 24]; weights as TransformConv2d3x3WeightsNhwc lays them out. All pointers
// are device memory aligned to 16 bytes.
ORVANE_GPUKERNELKIT_API void Conv2d3x3NhwcBiasRelu(const float* in, float* out, const float* weight, const float* bias,
                                                   int n, int h, int w, int c, cudaStream_t stream);
// Host re-layout of [24, 24, 3, 3] weights (output, input, row, column) into
// [input, tap, output]; both pointers are host memory of 5184 floats.
ORVANE_GPUKERNELKIT_API void TransformConv2d3x3WeightsNhwc(const float* src, int in_channels, int out_channels,
                                                           float* dst);

}  // namespace orvane::cuda::nn
