#include "conv2d_kernels.h"

#include <orvane/cuda/block_program.cuh>

#include "kernel_launch.h"

namespace orvane::cuda::nn {
namespace {

__host__ __device__ __forceinline__ float Activate(float acc, const float* bias, int o, bool has_bias, bool relu) {
  const float v = has_bias ? acc + bias[o] : acc;
  return relu ? fmaxf(v, 0.0f) : v;
}

// --- Pointwise, few outputs: one thread per pixel computes every output channel. -------------

template <int Cout>
__host__ __device__ __forceinline__ void PointwiseSmallCoutPixel(const float* in, const float* weight,
                                                                 const float* bias, float* out, int cin,
                                                                 std::int64_t hw, std::int64_t pixel, bool has_bias,
                                                                 bool relu) {
  const std::int64_t b = pixel / hw;
  const std::int64_t p = pixel % hw;
  float acc[Cout];
  for (int o = 0; o < Cout; ++o) acc[o] = 0.0f;
  for (int i = 0; i < cin; ++i) {
    const float x = in[(b * cin + i) * hw + p];
    for (int o = 0; o < Cout; ++o) acc[o] = fmaf(x, weight[o * cin + i], acc[o]);
  }
  for (int o = 0; o < Cout; ++o) out[(b * Cout + o) * hw + p] = Activate(acc[o], bias, o, has_bias, relu);
}

template <int Cout>
__global__ void Conv2d1x1SmallCoutKernel(const float* in, const float* weight, const float* bias, float* out, int n,
                                         int cin, std::int64_t hw, bool has_bias, bool relu) {
  const std::int64_t total = n * hw;
  for (std::int64_t i = GridStrideBegin(); i < total; i += GridStrideStep())
    PointwiseSmallCoutPixel<Cout>(in, weight, bias, out, cin, hw, i, has_bias, relu);
}
ORVANE_CUDA_KERNEL(Conv2d1x1SmallCoutKernel<3>);
ORVANE_CUDA_KERNEL(Conv2d1x1SmallCoutKernel<12>);

// --- Pointwise, tiled: 32 pixels × 8 outputs per block, inputs walked 16 at a time. -----------

template <int Pixels, int Outputs, int InChunk>
struct Pointwise1x1Program {
  struct Thread {
    float acc;
  };
  struct Static {
    float weight[Outputs][InChunk];
    float input[InChunk][Pixels];
  };
  using Memory = BlockMemory<Static>;

  const float* in;
  const float* weight;
  const float* bias;
  float* out;
  int cin, cout;
  std::int64_t hw;
  bool has_bias, relu;

  __device__ int Pixel() const {
    return static_cast<int>(blockIdx.x) * Pixels + static_cast<int>(threadIdx.x) % Pixels;
  }
  __device__ int Output() const {
    return static_cast<int>(blockIdx.y) * Outputs + static_cast<int>(threadIdx.x) / Pixels;
  }

  __device__ int Steps() const { return (cin + InChunk - 1) / InChunk; }
  __device__ void Start(Thread& t, const Memory&) const { t.acc = 0.0f; }
  __device__ void Load(Thread&, int step, const Memory& m) const {
    const int tid = static_cast<int>(threadIdx.x);
    const std::int64_t batch = blockIdx.z;
    for (int k = tid; k < Outputs * InChunk; k += Pixels * Outputs) {
      const int o = static_cast<int>(blockIdx.y) * Outputs + k / InChunk;
      const int i = step * InChunk + k % InChunk;
      m.statics->weight[k / InChunk][k % InChunk] = (o < cout && i < cin) ? weight[o * cin + i] : 0.0f;
    }
    for (int k = tid; k < InChunk * Pixels; k += Pixels * Outputs) {
      const int i = step * InChunk + k / Pixels;
      const std::int64_t p = static_cast<std::int64_t>(blockIdx.x) * Pixels + k % Pixels;
      m.statics->input[k / Pixels][k % Pixels] = (i < cin && p < hw) ? in[(batch * cin + i) * hw + p] : 0.0f;
    }
  }
  __device__ void Compute(Thread& t, int, const Memory& m) const {
    const int p = static_cast<int>(threadIdx.x) % Pixels;
    const int o = static_cast<int>(threadIdx.x) / Pixels;
    for (int k = 0; k < InChunk; ++k) t.acc = fmaf(m.statics->input[k][p], m.statics->weight[o][k], t.acc);
  }
  __device__ void Finish(Thread& t, const Memory&) const {
    const std::int64_t p = Pixel();
    const int o = Output();
    if (p >= hw || o >= cout) return;
    out[(static_cast<std::int64_t>(blockIdx.z) * cout + o) * hw + p] = Activate(t.acc, bias, o, has_bias, relu);
  }
};

template <int Pixels, int Outputs, int InChunk>
__global__ void Conv2d1x1TiledKernel(const float* in, const float* weight, const float* bias, float* out, int cin,
                                     int cout, std::int64_t hw, bool has_bias, bool relu) {
  RunBlockProgram(Pointwise1x1Program<Pixels, Outputs, InChunk>{in, weight, bias, out, cin, cout, hw, has_bias, relu});
}
ORVANE_CUDA_BLOCK_KERNEL(Conv2d1x1TiledKernel<32, 8, 16>);

// --- 2×2, stride 2, no padding. ----------------------------------------------------------------

__global__ void Conv2d2x2s2Kernel(const float* in, const float* weight, const float* bias, float* out, int n, int cin,
                                  int cout, int h, int w, int ho, int wo, bool has_bias, bool relu) {
  const std::int64_t total = static_cast<std::int64_t>(n) * cout * ho * wo;
  for (std::int64_t i = GridStrideBegin(); i < total; i += GridStrideStep()) {
    const int x = static_cast<int>(i % wo);
    const int y = static_cast<int>((i / wo) % ho);
    const int o = static_cast<int>((i / (static_cast<std::int64_t>(wo) * ho)) % cout);
    const std::int64_t b = i / (static_cast<std::int64_t>(wo) * ho * cout);
    float acc = 0.0f;
    for (int c = 0; c < cin; ++c) {
      const float* src = in + ((b * cin + c) * h + 2 * y) * w + 2 * x;
      const float* k = weight + (static_cast<std::int64_t>(o) * cin + c) * 4;
      acc = fmaf(src[0], k[0], acc);
      acc = fmaf(src[1], k[1], acc);
      acc = fmaf(src[w], k[2], acc);
      acc = fmaf(src[w + 1], k[3], acc);
    }
    out[i] = Activate(acc, bias, o, has_bias, relu);
  }
}
ORVANE_CUDA_KERNEL(Conv2d2x2s2Kernel);

// --- Any other shape: direct loops with bounds tests. ------------------------------------------

__global__ void Conv2dDirectKernel(const float* in, const float* weight, const float* bias, float* out, int n, int cin,
                                   int cout, int h, int w, int ho, int wo, int kernel_h, int kernel_w, int stride_h,
                                   int stride_w, int pad_h, int pad_w, int dilation, bool has_bias, bool relu) {
  const std::int64_t total = static_cast<std::int64_t>(n) * cout * ho * wo;
  for (std::int64_t i = GridStrideBegin(); i < total; i += GridStrideStep()) {
    const int x = static_cast<int>(i % wo);
    const int y = static_cast<int>((i / wo) % ho);
    const int o = static_cast<int>((i / (static_cast<std::int64_t>(wo) * ho)) % cout);
    const std::int64_t b = i / (static_cast<std::int64_t>(wo) * ho * cout);
    float acc = 0.0f;
    for (int c = 0; c < cin; ++c)
      for (int ky = 0; ky < kernel_h; ++ky) {
        const int iy = y * stride_h - pad_h + ky * dilation;
        if (iy < 0 || iy >= h) continue;
        for (int kx = 0; kx < kernel_w; ++kx) {
          const int ix = x * stride_w - pad_w + kx * dilation;
          if (ix < 0 || ix >= w) continue;
          acc = fmaf(in[((b * cin + c) * h + iy) * w + ix],
                     weight[((static_cast<std::int64_t>(o) * cin + c) * kernel_h + ky) * kernel_w + kx], acc);
        }
      }
    out[i] = Activate(acc, bias, o, has_bias, relu);
  }
}
ORVANE_CUDA_KERNEL(Conv2dDirectKernel);

// --- 3×3, stride 1, no padding: an 8 × 16 output tile for TileCout outputs per block. ----------
// Shared memory: the CinChunk × (TileH + 2) × (TileW + 2) input window, then the
// TileCout × CinChunk × 9 weights of the chunk.

template <int TileH, int TileW, int TileCout, int CinChunk>
struct Conv3x3TiledProgram {
  static constexpr int kWindowH = TileH + 2;
  static constexpr int kWindowW = TileW + 2;
  static constexpr int kWindow = CinChunk * kWindowH * kWindowW;
  static constexpr int kThreads = TileH * TileW;

  struct Thread {
    float acc[TileCout];
  };
  using Static = NoStaticShared;
  using Memory = BlockMemory<Static>;

  const float* in;
  const float* weight;
  const float* bias;
  float* out;
  int cin, cout, h, w, ho, wo;
  bool has_bias, relu;

  __device__ int Tiles() const { return (cout + TileCout - 1) / TileCout; }
  __device__ int Batch() const { return static_cast<int>(blockIdx.z) / Tiles(); }
  __device__ int FirstOutput() const { return (static_cast<int>(blockIdx.z) % Tiles()) * TileCout; }
  __device__ int Y0() const { return static_cast<int>(blockIdx.y) * TileH; }
  __device__ int X0() const { return static_cast<int>(blockIdx.x) * TileW; }

  __device__ int Steps() const { return (cin + CinChunk - 1) / CinChunk; }
  __device__ void Start(Thread& t, const Memory&) const {
    for (int k = 0; k < TileCout; ++k) t.acc[k] = 0.0f;
  }
  __device__ void Load(Thread&, int step, const Memory& m) const {
    const int tid = static_cast<int>(threadIdx.y) * TileW + static_cast<int>(threadIdx.x);
    const std::int64_t batch = Batch();
    float* window = m.dynamic;
    for (int k = tid; k < kWindow; k += kThreads) {
      const int c = step * CinChunk + k / (kWindowH * kWindowW);
      const int y = Y0() + (k / kWindowW) % kWindowH;
      const int x = X0() + k % kWindowW;
      window[k] = (c < cin && y < h && x < w) ? in[((batch * cin + c) * h + y) * w + x] : 0.0f;
    }
    float* weights = m.dynamic + kWindow;
    for (int k = tid; k < TileCout * CinChunk * 9; k += kThreads) {
      const int o = FirstOutput() + k / (CinChunk * 9);
      const int c = step * CinChunk + (k / 9) % CinChunk;
      weights[k] = (o < cout && c < cin) ? weight[(static_cast<std::int64_t>(o) * cin + c) * 9 + k % 9] : 0.0f;
    }
  }
  __device__ void Compute(Thread& t, int, const Memory& m) const {
    const float* window = m.dynamic;
    const float* weights = m.dynamic + kWindow;
    const int ty = static_cast<int>(threadIdx.y), tx = static_cast<int>(threadIdx.x);
    for (int c = 0; c < CinChunk; ++c)
      for (int ky = 0; ky < 3; ++ky)
        for (int kx = 0; kx < 3; ++kx) {
          const float v = window[(c * kWindowH + ty + ky) * kWindowW + tx + kx];
          for (int k = 0; k < TileCout; ++k)
            t.acc[k] = fmaf(v, weights[(k * CinChunk + c) * 9 + ky * 3 + kx], t.acc[k]);
        }
  }
  __device__ void Finish(Thread& t, const Memory&) const {
    const int y = Y0() + static_cast<int>(threadIdx.y), x = X0() + static_cast<int>(threadIdx.x);
    if (y >= ho || x >= wo) return;
    const std::int64_t batch = Batch();
    for (int k = 0; k < TileCout; ++k) {
      const int o = FirstOutput() + k;
      if (o >= cout) break;
      out[((batch * cout + o) * ho + y) * wo + x] = Activate(t.acc[k], bias, o, has_bias, relu);
    }
  }
};

template <int TileH, int TileW, int TileCout, int CinChunk>
__global__ void Conv2d3x3s1TiledKernel(const float* in, const float* weight, const float* bias, float* out, int cin,
                                       int cout, int h, int w, int ho, int wo, bool has_bias, bool relu) {
  RunBlockProgram(Conv3x3TiledProgram<TileH, TileW, TileCout, CinChunk>{in, weight, bias, out, cin, cout, h, w, ho, wo,
                                                                        has_bias, relu});
}
ORVANE_CUDA_BLOCK_KERNEL(Conv2d3x3s1TiledKernel<8, 16, 8, 8>);
ORVANE_CUDA_BLOCK_KERNEL(Conv2d3x3s1TiledKernel<8, 16, 16, 8>);
ORVANE_CUDA_BLOCK_KERNEL(Conv2d3x3s1TiledKernel<8, 16, 24, 8>);
ORVANE_CUDA_BLOCK_KERNEL(Conv2d3x3s1TiledKernel<8, 16, 32, 8>);

}  // namespace

template <int TileH, int TileW, int TileCout, int CinChunk>
void LaunchConv2d3x3Tiled(const float* input, const float* weights, const float* bias, float* output, int n,
                          int in_channels, int out_channels, int h, int w, int ho, int wo, bool has_bias, bool relu,
                          cudaStream_t stream) {
  const std::int64_t tiles = (out_channels + TileCout - 1) / TileCout;
  const dim3 grid(CeilDiv(wo, TileW), CeilDiv(ho, TileH), static_cast<unsigned>(n * tiles));
  if (grid.x == 0 || grid.y == 0 || grid.z == 0) return;
  const int shared = TileCout * CinChunk * 9 * 4 + CinChunk * (TileH + 2) * (TileW + 2) * 4;
  LaunchChecked("Conv2d3x3s1TiledKernel launch", Conv2d3x3s1TiledKernel<TileH, TileW, TileCout, CinChunk>, grid,
                dim3(TileW, TileH), shared, stream, input, weights, bias, output, in_channels, out_channels, h, w, ho,
                wo, has_bias, relu);
}

#define ORVANE_CONV3X3_TILE(T)                                             \
  template ORVANE_GPUKERNELKIT_API void LaunchConv2d3x3Tiled<8, 16, T, 8>( \
      const float*, const float*, const float*, float*, int, int, int, int, int, int, int, bool, bool, cudaStream_t);
ORVANE_CONV3X3_TILE(8)
ORVANE_CONV3X3_TILE(16)
ORVANE_CONV3X3_TILE(24)
ORVANE_CONV3X3_TILE(32)
#undef ORVANE_CONV3X3_TILE

void LaunchConv2d(const Conv2dLaunchPlan& plan, const Conv2dArgs& a, cudaStream_t stream) {
  if (plan.grid.x == 0 || plan.grid.y == 0 || plan.grid.z == 0) return;
  const std::int64_t hw = static_cast<std::int64_t>(a.h) * a.w;
  switch (plan.path) {
    case Conv2dPath::kPointwiseSmallCout:
      LaunchChecked("Conv2d1x1SmallCoutKernel launch",
                    plan.tile_channels == 3 ? Conv2d1x1SmallCoutKernel<3> : Conv2d1x1SmallCoutKernel<12>, plan.grid,
                    plan.block, 0, stream, a.in, a.weight, a.bias, a.out, a.n, a.cin, hw, a.has_bias, a.relu);
      return;
    case Conv2dPath::kPointwiseTiled:
      LaunchChecked("Conv2d1x1TiledKernel launch", Conv2d1x1TiledKernel<32, 8, 16>, plan.grid, plan.block, 0, stream,
                    a.in, a.weight, a.bias, a.out, a.cin, a.cout, hw, a.has_bias, a.relu);
      return;
    case Conv2dPath::k2x2Stride2:
      LaunchChecked("Conv2d2x2s2Kernel launch", Conv2d2x2s2Kernel, plan.grid, plan.block, 0, stream, a.in, a.weight,
                    a.bias, a.out, a.n, a.cin, a.cout, a.h, a.w, a.ho, a.wo, a.has_bias, a.relu);
      return;
    case Conv2dPath::k3x3Tiled: {
      using Launcher = void (*)(const float*, const float*, const float*, float*, int, int, int, int, int, int, int,
                                bool, bool, cudaStream_t);
      const Launcher launch = plan.tile_channels == 32   ? LaunchConv2d3x3Tiled<8, 16, 32, 8>
                              : plan.tile_channels == 24 ? LaunchConv2d3x3Tiled<8, 16, 24, 8>
                              : plan.tile_channels == 16 ? LaunchConv2d3x3Tiled<8, 16, 16, 8>
                                                         : LaunchConv2d3x3Tiled<8, 16, 8, 8>;
      launch(a.in, a.weight, a.bias, a.out, a.n, a.cin, a.cout, a.h, a.w, a.ho, a.wo, a.has_bias, a.relu, stream);
      return;
    }
    case Conv2dPath::kDirect:
      LaunchChecked("Conv2dDirectKernel launch", Conv2dDirectKernel, plan.grid, plan.block, 0, stream, a.in, a.weight,
                    a.bias, a.out, a.n, a.cin, a.cout, a.h, a.w, a.ho, a.wo, a.kernel_h, a.kernel_w, a.stride_h,
                    a.stride_w, a.pad_h, a.pad_w, a.dilation, a.has_bias, a.relu);
      return;
  }
}

cudaError_t GetConv2d3x3TiledAttributes(int tile_channels, cudaFuncAttributes* attributes) {
  const void* kernel = tile_channels == 32   ? reinterpret_cast<const void*>(Conv2d3x3s1TiledKernel<8, 16, 32, 8>)
                       : tile_channels == 24 ? reinterpret_cast<const void*>(Conv2d3x3s1TiledKernel<8, 16, 24, 8>)
                       : tile_channels == 16 ? reinterpret_cast<const void*>(Conv2d3x3s1TiledKernel<8, 16, 16, 8>)
                                             : reinterpret_cast<const void*>(Conv2d3x3s1TiledKernel<8, 16, 8, 8>);
  return cudaFuncGetAttributes(attributes, kernel);
}

}  // namespace orvane::cuda::nn
