#include "layout_kernels.h"

#include "kernel_launch.h"

namespace orvane::cuda::nn {
namespace {

// Coordinates of linear element `i` of a dense [d0, d1, d2, d3] array.
struct Index4 {
  std::int64_t i0;
  int i1, i2, i3;
};

__host__ __device__ __forceinline__ Index4 Decompose(std::int64_t i, int d1, int d2, int d3) {
  Index4 index;
  index.i3 = static_cast<int>(i % d3);
  i /= d3;
  index.i2 = static_cast<int>(i % d2);
  i /= d2;
  index.i1 = static_cast<int>(i % d1);
  index.i0 = i / d1;
  return index;
}

__global__ void ConcatChannelsContiguousKernel(const float* a, const float* b, float* out, int n, int ca, int cb,
                                               std::int64_t hw) {
  const int c_total = ca + cb;
  const std::int64_t total = static_cast<std::int64_t>(n) * c_total * hw;
  for (std::int64_t i = GridStrideBegin(); i < total; i += GridStrideStep()) {
    const std::int64_t pixel = i % hw;
    const std::int64_t plane = i / hw;
    const int c = static_cast<int>(plane % c_total);
    const std::int64_t b_index = plane / c_total;
    out[i] = c < ca ? a[(b_index * ca + c) * hw + pixel] : b[(b_index * cb + (c - ca)) * hw + pixel];
  }
}
ORVANE_CUDA_KERNEL(ConcatChannelsContiguousKernel);

__global__ void ConcatChannelsKernel(const float* a, const float* b, float* out, int n, int ca, int cb, int h, int w,
                                     Strides4 sa, Strides4 sb) {
  const int c_total = ca + cb;
  const std::int64_t total = static_cast<std::int64_t>(n) * c_total * h * w;
  for (std::int64_t i = GridStrideBegin(); i < total; i += GridStrideStep()) {
    const Index4 p = Decompose(i, c_total, h, w);
    out[i] = p.i1 < ca ? a[p.i0 * sa.s0 + p.i1 * sa.s1 + p.i2 * sa.s2 + p.i3 * sa.s3]
                       : b[p.i0 * sb.s0 + (p.i1 - ca) * sb.s1 + p.i2 * sb.s2 + p.i3 * sb.s3];
  }
}
ORVANE_CUDA_KERNEL(ConcatChannelsKernel);

__global__ void SliceChannelsKernel(const float* in, float* out, int n, int count, int h, int w, int begin,
                                    Strides4 s) {
  const std::int64_t total = static_cast<std::int64_t>(n) * count * h * w;
  for (std::int64_t i = GridStrideBegin(); i < total; i += GridStrideStep()) {
    const Index4 p = Decompose(i, count, h, w);
    out[i] = in[p.i0 * s.s0 + (begin + p.i1) * s.s1 + p.i2 * s.s2 + p.i3 * s.s3];
  }
}
ORVANE_CUDA_KERNEL(SliceChannelsKernel);

__global__ void CenterCropSpatialKernel(const float* in, float* out, int n, int c, int target_h, int target_w,
                                        int offset_y, int offset_x, Strides4 s) {
  const std::int64_t total = static_cast<std::int64_t>(n) * c * target_h * target_w;
  for (std::int64_t i = GridStrideBegin(); i < total; i += GridStrideStep()) {
    const Index4 p = Decompose(i, c, target_h, target_w);
    out[i] = in[p.i0 * s.s0 + p.i1 * s.s1 + (p.i2 + offset_y) * s.s2 + (p.i3 + offset_x) * s.s3];
  }
}
ORVANE_CUDA_KERNEL(CenterCropSpatialKernel);

__global__ void PackHwcToNchwKernel(const float* hwc, float* nchw, int n, int c, int h, int w, Strides4 s) {
  const std::int64_t total = static_cast<std::int64_t>(n) * c * h * w;
  for (std::int64_t i = GridStrideBegin(); i < total; i += GridStrideStep()) {
    const Index4 p = Decompose(i, c, h, w);  // n, c, y, x
    nchw[i] = hwc[p.i0 * s.s0 + p.i2 * s.s1 + p.i3 * s.s2 + p.i1 * s.s3];
  }
}
ORVANE_CUDA_KERNEL(PackHwcToNchwKernel);

__global__ void UnpackNchwToHwcKernel(const float* nchw, float* hwc, int n, int c, int h, int w, Strides4 s) {
  const std::int64_t total = static_cast<std::int64_t>(n) * c * h * w;
  for (std::int64_t i = GridStrideBegin(); i < total; i += GridStrideStep()) {
    const Index4 p = Decompose(i, h, w, c);  // n, y, x, c
    hwc[i] = nchw[p.i0 * s.s0 + p.i3 * s.s1 + p.i1 * s.s2 + p.i2 * s.s3];
  }
}
ORVANE_CUDA_KERNEL(UnpackNchwToHwcKernel);

__global__ void PackGpuMatHwcToNchwKernel(const char* src, float* dst, int channels, int rows, int cols,
                                          std::size_t step) {
  const std::int64_t plane = static_cast<std::int64_t>(rows) * cols;
  const std::int64_t total = plane * channels;
  for (std::int64_t i = GridStrideBegin(); i < total; i += GridStrideStep()) {
    const int channel = static_cast<int>(i / plane);
    const int row = static_cast<int>((i % plane) / cols);
    const int col = static_cast<int>(i % cols);
    const float* line = reinterpret_cast<const float*>(src + row * step);
    dst[i] = line[static_cast<std::int64_t>(col) * channels + channel];
  }
}
ORVANE_CUDA_KERNEL(PackGpuMatHwcToNchwKernel);

__global__ void UnpackNchwToGpuMatHwcKernel(const float* src, char* dst, int channels, int h, int w, std::size_t step) {
  const std::int64_t plane = static_cast<std::int64_t>(h) * w;
  const std::int64_t total = plane * channels;
  for (std::int64_t i = GridStrideBegin(); i < total; i += GridStrideStep()) {
    const int channel = static_cast<int>(i % channels);
    const int col = static_cast<int>((i / channels) % w);
    const int row = static_cast<int>(i / (static_cast<std::int64_t>(channels) * w));
    float* line = reinterpret_cast<float*>(dst + row * step);
    line[static_cast<std::int64_t>(col) * channels + channel] =
        src[static_cast<std::int64_t>(channel) * plane + static_cast<std::int64_t>(row) * w + col];
  }
}
ORVANE_CUDA_KERNEL(UnpackNchwToGpuMatHwcKernel);

}  // namespace

void LaunchConcatChannelsContiguous(const float* a, const float* b, float* out, int n, int ca, int cb, std::int64_t hw,
                                    cudaStream_t stream) {
  LaunchOverElements("ConcatChannelsContiguousKernel launch", ConcatChannelsContiguousKernel,
                     static_cast<std::int64_t>(n) * (ca + cb) * hw, stream, a, b, out, n, ca, cb, hw);
}

void LaunchConcatChannelsStrided(const float* a, const float* b, float* out, int n, int ca, int cb, int h, int w,
                                 Strides4 a_strides, Strides4 b_strides, cudaStream_t stream) {
  LaunchOverElements("ConcatChannelsKernel launch", ConcatChannelsKernel,
                     static_cast<std::int64_t>(n) * (ca + cb) * h * w, stream, a, b, out, n, ca, cb, h, w, a_strides,
                     b_strides);
}

void LaunchSliceChannels(const float* in, float* out, int n, int count, int h, int w, int begin, Strides4 in_strides,
                         cudaStream_t stream) {
  LaunchOverElements("SliceChannelsKernel launch", SliceChannelsKernel, static_cast<std::int64_t>(n) * count * h * w,
                     stream, in, out, n, count, h, w, begin, in_strides);
}

void LaunchCenterCrop(const float* in, float* out, int n, int c, int target_h, int target_w, int offset_y, int offset_x,
                      Strides4 in_strides, cudaStream_t stream) {
  LaunchOverElements("CenterCropSpatialKernel launch", CenterCropSpatialKernel,
                     static_cast<std::int64_t>(n) * c * target_h * target_w, stream, in, out, n, c, target_h, target_w,
                     offset_y, offset_x, in_strides);
}

void LaunchPackHwcToNchw(const float* hwc, float* nchw, int n, int c, int h, int w, Strides4 hwc_strides,
                         cudaStream_t stream) {
  LaunchOverElements("PackHwcToNchwKernel launch", PackHwcToNchwKernel, static_cast<std::int64_t>(n) * c * h * w,
                     stream, hwc, nchw, n, c, h, w, hwc_strides);
}

void LaunchUnpackNchwToHwc(const float* nchw, float* hwc, int n, int c, int h, int w, Strides4 nchw_strides,
                           cudaStream_t stream) {
  LaunchOverElements("UnpackNchwToHwcKernel launch", UnpackNchwToHwcKernel, static_cast<std::int64_t>(n) * c * h * w,
                     stream, nchw, hwc, n, c, h, w, nchw_strides);
}

void LaunchPackGpuMatHwcToNchw(const void* src, float* dst, int channels, int rows, int cols, std::size_t step,
                               cudaStream_t stream) {
  LaunchOverElements("PackGpuMatHwcToNchwKernel launch", PackGpuMatHwcToNchwKernel,
                     static_cast<std::int64_t>(channels) * rows * cols, stream, static_cast<const char*>(src), dst,
                     channels, rows, cols, step);
}

void LaunchUnpackNchwToGpuMatHwc(const float* src, void* dst, int channels, int h, int w, std::size_t step,
                                 cudaStream_t stream) {
  LaunchOverElements("UnpackNchwToGpuMatHwcKernel launch", UnpackNchwToGpuMatHwcKernel,
                     static_cast<std::int64_t>(channels) * h * w, stream, src, static_cast<char*>(dst), channels, h, w,
                     step);
}

}  // namespace orvane::cuda::nn
