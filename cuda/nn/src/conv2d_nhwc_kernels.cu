#include "conv2d_nhwc_kernels.h"

#include <orvane/cuda/block_program.cuh>

#include "kernel_launch.h"

namespace orvane::cuda::nn {
namespace {

// Each thread computes one output pixel for all C outputs; the inputs are walked 8 channels at
// a time. Shared memory: the (TileH + 2) × (TileW + 2) × 8 input window, then the chunk's
// 8 × 9 × C weights ([input, tap, output]).
template <int C, int TileH, int TileW>
struct Conv3x3NhwcProgram {
  static constexpr int kChunk = 8;
  static constexpr int kWindowH = TileH + 2;
  static constexpr int kWindowW = TileW + 2;
  static constexpr int kWindow = kWindowH * kWindowW * kChunk;
  static constexpr int kChunkWeights = kChunk * 9 * C;
  static constexpr int kThreads = TileH * TileW;

  struct Thread {
    float acc[C];
  };
  using Static = NoStaticShared;
  using Memory = BlockMemory<Static>;

  const float* in;
  float* out;
  const float* weight;
  const float* bias;
  int h, w;

  __device__ int Y0() const { return static_cast<int>(blockIdx.y) * TileH; }
  __device__ int X0() const { return static_cast<int>(blockIdx.x) * TileW; }

  __device__ int Steps() const { return C / kChunk; }
  __device__ void Start(Thread& t, const Memory&) const {
    for (int o = 0; o < C; ++o) t.acc[o] = 0.0f;
  }
  __device__ void Load(Thread&, int step, const Memory& m) const {
    const int tid = static_cast<int>(threadIdx.y) * TileW + static_cast<int>(threadIdx.x);
    const std::int64_t batch = blockIdx.z;
    float4* window = reinterpret_cast<float4*>(m.dynamic);
    for (int k = tid; k < kWindowH * kWindowW * 2; k += kThreads) {
      const int pixel = k / 2;
      const int y = Y0() + pixel / kWindowW, x = X0() + pixel % kWindowW;
      window[k] = (y < h && x < w)
                      ? reinterpret_cast<const float4*>(in + ((batch * h + y) * w + x) * C + step * kChunk)[k % 2]
                      : make_float4(0.0f, 0.0f, 0.0f, 0.0f);
    }
    float4* weights = reinterpret_cast<float4*>(m.dynamic + kWindow);
    const float4* chunk = reinterpret_cast<const float4*>(weight + step * kChunkWeights);
    for (int k = tid; k < kChunkWeights / 4; k += kThreads) weights[k] = chunk[k];
  }
  __device__ void Compute(Thread& t, int, const Memory& m) const {
    const float* window = m.dynamic;
    const float* weights = m.dynamic + kWindow;
    const int ty = static_cast<int>(threadIdx.y), tx = static_cast<int>(threadIdx.x);
    for (int ky = 0; ky < 3; ++ky)
      for (int kx = 0; kx < 3; ++kx) {
        const float* pixel = window + ((ty + ky) * kWindowW + tx + kx) * kChunk;
        for (int c = 0; c < kChunk; ++c) {
          const float v = pixel[c];
          const float* row = weights + (c * 9 + ky * 3 + kx) * C;
          for (int o = 0; o < C; ++o) t.acc[o] = fmaf(v, row[o], t.acc[o]);
        }
      }
  }
  __device__ void Finish(Thread& t, const Memory&) const {
    const int y = Y0() + static_cast<int>(threadIdx.y), x = X0() + static_cast<int>(threadIdx.x);
    const int ho = h - 2, wo = w - 2;
    if (y >= ho || x >= wo) return;
    float4* dst = reinterpret_cast<float4*>(out + ((static_cast<std::int64_t>(blockIdx.z) * ho + y) * wo + x) * C);
    for (int v = 0; v < C / 4; ++v) {
      const int o = v * 4;
      dst[v] = make_float4(fmaxf(t.acc[o] + bias[o], 0.0f), fmaxf(t.acc[o + 1] + bias[o + 1], 0.0f),
                           fmaxf(t.acc[o + 2] + bias[o + 2], 0.0f), fmaxf(t.acc[o + 3] + bias[o + 3], 0.0f));
    }
  }
};

template <int C, int TileH, int TileW>
__global__ void Conv2d3x3s1NhwcTiledKernel(const float* in, float* out, const float* weight, const float* bias, int h,
                                           int w) {
  RunBlockProgram(Conv3x3NhwcProgram<C, TileH, TileW>{in, out, weight, bias, h, w});
}
ORVANE_CUDA_BLOCK_KERNEL(Conv2d3x3s1NhwcTiledKernel<24, 8, 16>);

}  // namespace

void LaunchConv2d3x3Nhwc24(const float* in, float* out, const float* weight, const float* bias, int n, int h, int w,
                           cudaStream_t stream) {
  constexpr int kShared = 24 * 288 + (16 + 2) * (8 + 2) * 8 * 4;
  LaunchChecked("Conv2d3x3s1NhwcTiledKernel launch", Conv2d3x3s1NhwcTiledKernel<24, 8, 16>,
                dim3(CeilDiv(w - 2, 16), CeilDiv(h - 2, 8), static_cast<unsigned>(n)), dim3(16, 8), kShared, stream, in,
                out, weight, bias, h, w);
}

}  // namespace orvane::cuda::nn
