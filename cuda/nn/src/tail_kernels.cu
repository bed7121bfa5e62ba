#include "tail_kernels.h"

#include <orvane/cuda/block_program.cuh>

#include "kernel_launch.h"

namespace orvane::cuda::nn {
namespace {

constexpr int kResidualChannels = 12;
constexpr int kResidualPixelsPerBlock = 16;

// One thread per (pixel, output): adjacent threads write a pixel's 12 outputs.
__global__ void Residual1x1NhwcKernel(const float* in, float* out, const float* weight_io, const float* bias, int c,
                                      std::int64_t pixels) {
  const int t = static_cast<int>(threadIdx.x);
  const std::int64_t pixel = static_cast<std::int64_t>(blockIdx.x) * kResidualPixelsPerBlock + t / kResidualChannels;
  const int k = t % kResidualChannels;
  if (pixel >= pixels) return;
  const float* src = in + pixel * c;
  float acc = 0.0f;
  for (int i = 0; i < c; ++i) acc = fmaf(src[i], weight_io[i * kResidualChannels + k], acc);
  out[pixel * kResidualChannels + k] = acc + bias[k];
}
ORVANE_CUDA_KERNEL(Residual1x1NhwcKernel);

__global__ void UnpackCropConcatNhwcKernel(const float* mosaic, int mosaic_h, int mosaic_w, const float* residual,
                                           int res_h, int res_w, float* out, int n, int offset_y, int offset_x) {
  const int out_h = 2 * res_h, out_w = 2 * res_w;
  const std::int64_t total = static_cast<std::int64_t>(n) * out_h * out_w;
  for (std::int64_t i = GridStrideBegin(); i < total; i += GridStrideStep()) {
    const int x = static_cast<int>(i % out_w);
    const int y = static_cast<int>((i / out_w) % out_h);
    const std::int64_t b = i / (static_cast<std::int64_t>(out_w) * out_h);
    const std::int64_t plane = static_cast<std::int64_t>(mosaic_h) * mosaic_w;
    const float* cell = residual + ((b * res_h + y / 2) * res_w + x / 2) * kResidualChannels;
    const int position = (y % 2) * 2 + x % 2;
    float* dst = out + i * 6;
    for (int k = 0; k < 3; ++k) {
      dst[k] = mosaic[(b * 3 + k) * plane + static_cast<std::int64_t>(y + offset_y) * mosaic_w + x + offset_x];
      dst[3 + k] = cell[k * 4 + position];
    }
  }
}
ORVANE_CUDA_KERNEL(UnpackCropConcatNhwcKernel);

// sign(v)·|v|^2.2 with the fast base-2 logarithm and exponential; 0 stays 0.
__device__ __forceinline__ float SignedPow22(float v) {
  if (v == 0.0f) return v;
  return copysignf(exp2f(2.2f * __log2f(fabsf(v))), v);
}

// One 8 × 16 output tile per block. Shared memory: the 6 planes of the 10 × 18 input window,
// then the post weights unchanged.
template <int C>
struct FusedPostOutputProgram {
  static constexpr int kTileH = 8, kTileW = 16;
  static constexpr int kWindowH = kTileH + 2, kWindowW = kTileW + 2;
  static constexpr int kPlane = kWindowH * kWindowW;
  static constexpr int kInputs = 6;
  static constexpr int kThreads = kTileH * kTileW;

  struct Thread {
    float rgb[3];
  };
  using Static = NoStaticShared;
  using Memory = BlockMemory<Static>;

  const float* in;
  const float* post_weight;
  const float* post_bias;
  const float* output_weight;
  const float* output_bias;
  float* out;
  int h, w, out_h, out_w, offset_y, offset_x;
  std::int64_t out_pitch;  // floats
  bool decode;

  __device__ int Y() const { return static_cast<int>(blockIdx.y) * kTileH + static_cast<int>(threadIdx.y); }
  __device__ int X() const { return static_cast<int>(blockIdx.x) * kTileW + static_cast<int>(threadIdx.x); }

  __device__ int Steps() const { return 1; }
  __device__ void Start(Thread& t, const Memory&) const { t.rgb[0] = t.rgb[1] = t.rgb[2] = 0.0f; }
  __device__ void Load(Thread&, int, const Memory& m) const {
    const int tid = static_cast<int>(threadIdx.y) * kTileW + static_cast<int>(threadIdx.x);
    const int y0 = static_cast<int>(blockIdx.y) * kTileH + offset_y;
    const int x0 = static_cast<int>(blockIdx.x) * kTileW + offset_x;
    for (int k = tid; k < kInputs * kPlane; k += kThreads) {
      const int channel = k / kPlane;
      const int y = y0 + (k % kPlane) / kWindowW, x = x0 + k % kWindowW;
      m.dynamic[k] = (y < h && x < w) ? in[(static_cast<std::int64_t>(y) * w + x) * kInputs + channel] : 0.0f;
    }
    float* weights = m.dynamic + kInputs * kPlane;
    for (int k = tid; k < C * kInputs * 9; k += kThreads) weights[k] = post_weight[k];
  }
  __device__ void Compute(Thread& t, int, const Memory& m) const {
    if (Y() >= out_h || X() >= out_w) return;
    const float* window = m.dynamic;
    const float* weights = m.dynamic + kInputs * kPlane;
    const int ty = static_cast<int>(threadIdx.y), tx = static_cast<int>(threadIdx.x);
    float rgb[3] = {0.0f, 0.0f, 0.0f};
    for (int c = 0; c < C; ++c) {
      float acc = 0.0f;
      for (int i = 0; i < kInputs; ++i)
        for (int ky = 0; ky < 3; ++ky)
          for (int kx = 0; kx < 3; ++kx)
            acc = fmaf(window[i * kPlane + (ty + ky) * kWindowW + tx + kx],
                       weights[(c * kInputs + i) * 9 + ky * 3 + kx], acc);
      const float post = fmaxf(acc + post_bias[c], 0.0f);
      for (int k = 0; k < 3; ++k) rgb[k] = fmaf(post, output_weight[c * 3 + k], rgb[k]);
    }
    for (int k = 0; k < 3; ++k) {
      const float v = rgb[k] + output_bias[k];
      t.rgb[k] = decode ? SignedPow22(v) : v;
    }
  }
  __device__ void Finish(Thread& t, const Memory&) const {
    const int y = Y(), x = X();
    if (y >= out_h || x >= out_w) return;
    float* dst = out + y * out_pitch + static_cast<std::int64_t>(x) * 3;
    dst[0] = t.rgb[0];
    dst[1] = t.rgb[1];
    dst[2] = t.rgb[2];
  }
};

template <int C>
__global__ void FusedPostOutputNhwcToHwcKernel(const float* in, const float* post_weight, const float* post_bias,
                                               const float* output_weight, const float* output_bias, float* out, int n,
                                               int h, int w, int out_h, int out_w, int offset_y, int offset_x,
                                               std::int64_t out_pitch, bool decode) {
  (void)n;  // single image: the batch is 1
  RunBlockProgram(FusedPostOutputProgram<C>{in, post_weight, post_bias, output_weight, output_bias, out, h, w, out_h,
                                            out_w, offset_y, offset_x, out_pitch, decode});
}
ORVANE_CUDA_BLOCK_KERNEL(FusedPostOutputNhwcToHwcKernel<24>);
ORVANE_CUDA_BLOCK_KERNEL(FusedPostOutputNhwcToHwcKernel<32>);

}  // namespace

void LaunchResidual1x1Nhwc(const float* in, float* out, const float* weight_io, const float* bias, int c,
                           std::int64_t pixels, cudaStream_t stream) {
  LaunchChecked("Residual1x1NhwcKernel launch", Residual1x1NhwcKernel, dim3(CeilDiv(pixels, kResidualPixelsPerBlock)),
                dim3(kResidualPixelsPerBlock * kResidualChannels), 0, stream, in, out, weight_io, bias, c, pixels);
}

void LaunchUnpackCropConcatNhwc(const float* mosaic, int mosaic_h, int mosaic_w, const float* residual, int res_h,
                                int res_w, float* out, int n, int offset_y, int offset_x, cudaStream_t stream) {
  LaunchOverElements("UnpackCropConcatNhwcKernel launch", UnpackCropConcatNhwcKernel,
                     static_cast<std::int64_t>(n) * (2 * res_h) * (2 * res_w), stream, mosaic, mosaic_h, mosaic_w,
                     residual, res_h, res_w, out, n, offset_y, offset_x);
}

void LaunchFusedPostOutput(const float* in, int h, int w, float* out, std::size_t out_pitch_floats, int out_h,
                           int out_w, int offset_y, int offset_x, const FusedPostOutputParams& p, cudaStream_t stream) {
  const int shared = 4320 + p.post_channels * 216;
  LaunchChecked("FusedPostOutputNhwcToHwcKernel launch",
                p.post_channels == 24 ? FusedPostOutputNhwcToHwcKernel<24> : FusedPostOutputNhwcToHwcKernel<32>,
                dim3(CeilDiv(out_w, 16), CeilDiv(out_h, 8), 1), dim3(16, 8), shared, stream, in, p.post_weight,
                p.post_bias, p.output_weight, p.output_bias, out, 1, h, w, out_h, out_w, offset_y, offset_x,
                static_cast<std::int64_t>(out_pitch_floats), p.decode_output);
}

}  // namespace orvane::cuda::nn
