#include "implicit_gemm_conv_kernels.h"

#include <orvane/cuda/block_program.cuh>
#include <orvane/cuda/launch.cuh>

namespace orvane::cuda::nn {
namespace {

constexpr int kChannels = 32;
constexpr int kReduction = 9 * kChannels;  // r, s, c
constexpr int kRowPad = 8;                 // keeps the A rows apart in shared memory
constexpr int kStageA = kGemmTileK * (kGemmTileM + kRowPad);
constexpr int kStageB = kGemmTileK * kGemmTileN;
constexpr int kStage = kStageA + kStageB;  // two stages fill the 10752 bytes
static_assert(2 * kStage * 4 == kGemmSharedBytes);
constexpr int kThreadRows = 8;  // each thread: 8 pixels × 8 outputs
constexpr int kThreadCols = 8;
static_assert((kGemmTileM / kThreadRows) * (kGemmTileN / kThreadCols) == kGemmThreads);

// Each step stages an 8-deep slice of the reduction (A: 128 pixels, B: 32 outputs) in shared
// memory, alternating between two stages, and accumulates its outer products.
struct ImplicitGemmProgram {
  struct Thread {
    float acc[kThreadRows][kThreadCols];
  };
  using Static = NoStaticShared;
  using Memory = BlockMemory<Static>;

  ImplicitGemmConvArgs a;

  __device__ std::int64_t Rows() const { return static_cast<std::int64_t>(a.n) * a.p * a.q; }
  __device__ int Steps() const { return kReduction / kGemmTileK; }
  __device__ void Start(Thread& t, const Memory&) const {
    for (int i = 0; i < kThreadRows; ++i)
      for (int j = 0; j < kThreadCols; ++j) t.acc[i][j] = 0.0f;
  }
  __device__ void Load(Thread&, int step, const Memory& m) const {
    float* stage = m.dynamic + (step % 2) * kStage;
    const int tid = static_cast<int>(threadIdx.x);
    const int k0 = step * kGemmTileK;
    for (int e = tid; e < kGemmTileK * kGemmTileM; e += kGemmThreads) {
      const int kk = e / kGemmTileM, row = e % kGemmTileM;
      const std::int64_t pixel = static_cast<std::int64_t>(blockIdx.x) * kGemmTileM + row;
      float value = 0.0f;
      if (pixel < Rows()) {
        const int q = static_cast<int>(pixel % a.q);
        const int p = static_cast<int>((pixel / a.q) % a.p);
        const std::int64_t b = pixel / (static_cast<std::int64_t>(a.q) * a.p);
        const int k = k0 + kk;
        const int tap = k / kChannels, c = k % kChannels;
        value = a.in[((b * a.h + p + tap / 3) * a.w + q + tap % 3) * kChannels + c];
      }
      stage[kk * (kGemmTileM + kRowPad) + row] = value;
    }
    for (int e = tid; e < kStageB; e += kGemmThreads) {
      const int kk = e / kGemmTileN, col = e % kGemmTileN;
      const int output = static_cast<int>(blockIdx.y) * kGemmTileN + col;
      stage[kStageA + e] = a.filter[static_cast<std::int64_t>(output) * kReduction + k0 + kk];
    }
  }
  __device__ void Compute(Thread& t, int step, const Memory& m) const {
    const float* stage = m.dynamic + (step % 2) * kStage;
    const int row0 = (static_cast<int>(threadIdx.x) / (kGemmTileN / kThreadCols)) * kThreadRows;
    const int col0 = (static_cast<int>(threadIdx.x) % (kGemmTileN / kThreadCols)) * kThreadCols;
    for (int kk = 0; kk < kGemmTileK; ++kk) {
      float a_frag[kThreadRows], b_frag[kThreadCols];
      for (int i = 0; i < kThreadRows; ++i) a_frag[i] = stage[kk * (kGemmTileM + kRowPad) + row0 + i];
      for (int j = 0; j < kThreadCols; ++j) b_frag[j] = stage[kStageA + kk * kGemmTileN + col0 + j];
      for (int i = 0; i < kThreadRows; ++i)
        for (int j = 0; j < kThreadCols; ++j) t.acc[i][j] = fmaf(a_frag[i], b_frag[j], t.acc[i][j]);
    }
  }
  // Epilogue: D = max(0, accumulator + C) with C the bias read through zero strides.
  __device__ void Finish(Thread& t, const Memory&) const {
    const int row0 = (static_cast<int>(threadIdx.x) / (kGemmTileN / kThreadCols)) * kThreadRows;
    const int col0 = (static_cast<int>(threadIdx.x) % (kGemmTileN / kThreadCols)) * kThreadCols;
    for (int i = 0; i < kThreadRows; ++i) {
      const std::int64_t pixel = static_cast<std::int64_t>(blockIdx.x) * kGemmTileM + row0 + i;
      if (pixel >= Rows()) break;
      for (int j = 0; j < kThreadCols; ++j) {
        const int output = static_cast<int>(blockIdx.y) * kGemmTileN + col0 + j;
        a.out[pixel * kChannels + output] = fmaxf(t.acc[i][j] + a.bias[output], 0.0f);
      }
    }
  }
};

__global__ void ImplicitGemmConv3x3FpropKernel(ImplicitGemmConvArgs args) {
  RunBlockProgram(ImplicitGemmProgram{args});
}
ORVANE_CUDA_BLOCK_KERNEL(ImplicitGemmConv3x3FpropKernel);

}  // namespace

void LaunchImplicitGemmConv3x3(const ImplicitGemmConvArgs& args, cudaStream_t stream) {
  (void)LaunchKernel(ImplicitGemmConv3x3FpropKernel, args.grid, dim3(kGemmThreads), kGemmSharedBytes, stream, args);
}

}  // namespace orvane::cuda::nn
