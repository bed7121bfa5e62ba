#pragma once

// Launchers of the channel, crop and layout kernels; arguments are validated by the callers.
// Every launch is one-dimensional over the output's elements.
#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>

namespace orvane::cuda::nn {

// Element strides of a four-dimensional tensor, in the order of its dimensions.
struct Strides4 {
  std::int64_t s0, s1, s2, s3;
};

void LaunchConcatChannelsContiguous(const float* a, const float* b, float* out, int n, int ca, int cb, std::int64_t hw,
                                    cudaStream_t stream);
void LaunchConcatChannelsStrided(const float* a, const float* b, float* out, int n, int ca, int cb, int h, int w,
                                 Strides4 a_strides, Strides4 b_strides, cudaStream_t stream);
void LaunchSliceChannels(const float* in, float* out, int n, int count, int h, int w, int begin, Strides4 in_strides,
                         cudaStream_t stream);
void LaunchCenterCrop(const float* in, float* out, int n, int c, int target_h, int target_w, int offset_y, int offset_x,
                      Strides4 in_strides, cudaStream_t stream);
// HWC strides in the order n, h, w, c.
void LaunchPackHwcToNchw(const float* hwc, float* nchw, int n, int c, int h, int w, Strides4 hwc_strides,
                         cudaStream_t stream);
// NCHW strides in the order n, c, h, w.
void LaunchUnpackNchwToHwc(const float* nchw, float* hwc, int n, int c, int h, int w, Strides4 nchw_strides,
                           cudaStream_t stream);
void LaunchPackGpuMatHwcToNchw(const void* src, float* dst, int channels, int rows, int cols, std::size_t step,
                               cudaStream_t stream);
void LaunchUnpackNchwToGpuMatHwc(const float* src, void* dst, int channels, int h, int w, std::size_t step,
                                 cudaStream_t stream);

}  // namespace orvane::cuda::nn
