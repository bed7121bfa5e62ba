// Convolution validation, output sizes and the choice of kernel family.
#include <orvane/cuda/nn/conv2d.h>
#include <orvane/cuda/nn/cuda_check.h>

#include "conv2d_kernels.h"
#include "launch_shapes.h"
#include "tensor_checks.h"

#include <cstring>
#include <string>

namespace orvane::cuda::nn {
namespace {

// Equals the 16×8 block that PlanConv2d sets for the tiled 3×3 kernel; the two must change
// together or QueryConv2d3x3KernelInfo reports a wrong thread count.
constexpr int kTiled3x3Threads = 128;

// Integer division in C++ rounds toward zero, so -1 / 2 is 0; this steps down to -1 when the signs
// differ and a remainder is left. Output sizes depend on it, as rounding toward zero would turn an
// input too small for the kernel into an output of size 1.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The plan and the kernel query both take the size from here, so the figure reported is the one
// launched with. A tile of 32 channels needs 32·288 + 5760 = 14976 bytes, a tile of 8 needs 8064.
int Tiled3x3SharedBytes(int tile_channels) { return tile_channels * 288 + 5760; }

// Establishes what the launchers take for granted: dense tensors, positive kernel and stride, and
// an output shape that matches the parameters. Strides and dilation are checked before the output
// size is computed from them.
void ValidateConv2d(const DeviceTensor& in, const DeviceTensor& out, const Conv2dParams& p, const std::string& name) {
  RequireDenseNchw(in, name);
  RequireDenseNchw(out, name);
  Require(p.in_channels > 0 && p.out_channels > 0, name + ": invalid channel counts");
  Require(p.kernel_h > 0 && p.kernel_w > 0 && p.stride_h > 0 && p.stride_w > 0, name + ": invalid kernel/stride");
  Require(p.pad_h >= 0 && p.pad_w >= 0, name + ": negative padding");
  Require(p.dilation >= 1, name + ": dilation must be >= 1");
  Require(p.groups == 1, name + ": groups != 1 not supported in Phase 2 (use Phase 3 for grouped ConvTranspose)");
  Require(p.weight != nullptr, name + ": null weight pointer");
  const Nchw si = ReadNchw(in), so = ReadNchw(out);
  Require(si.c == p.in_channels, name + ": input channels mismatch params.in_channels");
  Require(si.n == so.n, name + ": batch mismatch between input and output");
  Require(so.c == p.out_channels, name + ": output channels mismatch params.out_channels");
  const int ho = Conv2dOutputHeight(si.h, p), wo = Conv2dOutputWidth(si.w, p);
  // Catches an input smaller than the dilated kernel, for which the size formula gives zero or
  // less.
  Require(ho > 0 && wo > 0, name + ": non-positive output spatial size");
  RequireOutputSize(ho, wo, so.h, so.w, name);
}

// Shared body of both public convolutions, which differ only in the `relu` flag and the name used
// in messages. A null bias is legal and turns into has_bias = false.
void RunConv2d(const DeviceTensor& in, DeviceTensor& out, const Conv2dParams& p, cudaStream_t stream, bool relu,
               const char* name) {
  ValidateConv2d(in, out, p, name);
  const Nchw si = ReadNchw(in), so = ReadNchw(out);
  const Conv2dLaunchPlan plan = PlanConv2d(p, si.n, si.h, si.w, so.h, so.w);
  const Conv2dArgs args{in.data,
                        p.weight,
                        p.bias,
                        out.data,
                        si.n,
                        si.c,
                        so.c,
                        si.h,
                        si.w,
                        so.h,
                        so.w,
                        p.kernel_h,
                        p.kernel_w,
                        p.stride_h,
                        p.stride_w,
                        p.pad_h,
                        p.pad_w,
                        p.dilation,
                        p.bias != nullptr,
                        relu};
  LaunchConv2d(plan, args, stream);
}

// ChooseGridSize caps the block count, so blocks times threads can be smaller than `count`, and a
// kernel launched on this grid cannot count on one thread per item. A count of 0 gives an all-zero
// grid.
dim3 OneDimensional(std::int64_t count) {
  const int blocks = ChooseGridSize(count, kThreadsPerBlock);
  return dim3(static_cast<unsigned>(blocks), blocks > 0 ? 1u : 0u, blocks > 0 ? 1u : 0u);
}

}  // namespace

void Conv2d(const DeviceTensor& in, DeviceTensor& out, const Conv2dParams& p, cudaStream_t stream, WorkspacePool*) {
  RunConv2d(in, out, p, stream, false, "Conv2d");
}

void Conv2dBiasRelu(const DeviceTensor& in, DeviceTensor& out, const Conv2dParams& p, cudaStream_t stream,
                    WorkspacePool*) {
  RunConv2d(in, out, p, stream, true, "Conv2dBiasRelu");
}

// Returns -1 for invalid arguments, and zero or less when the kernel does not fit, so callers must
// test for a positive result. Input 8, pad 1, kernel 3, stride 2 gives a span of 8 + 2 - 2 - 1 =
// 7, then 7 / 2 rounded down plus 1 = 4. Input 2 without padding gives a span of -1, which floors
// to -1 and yields 0.
int Conv2dOutputSize(int in, int pad, int dilation, int kernel, int stride) {
  if (in < 0 || pad < 0 || dilation <= 0 || kernel <= 0 || stride <= 0) return -1;
  const std::int64_t span = std::int64_t{in} + 2 * std::int64_t{pad} - std::int64_t{dilation} * (kernel - 1) - 1;
  return static_cast<int>(FloorDiv(span, stride) + 1);
}

int Conv2dOutputHeight(int in_h, const Conv2dParams& p) {
  return Conv2dOutputSize(in_h, p.pad_h, p.dilation, p.kernel_h, p.stride_h);
}

int Conv2dOutputWidth(int in_w, const Conv2dParams& p) {
  return Conv2dOutputSize(in_w, p.pad_w, p.dilation, p.kernel_w, p.stride_w);
}

// Picks the widest tile that the channels fill, except that fewer than 16 channels always get 8.
// So 20 channels use two tiles of 16 and 12 use two tiles of 8, the last partly empty, while 3 use
// a single tile of 8.
int Conv2d3x3TileChannels(int out_channels) {
  if (out_channels >= 32) return 32;
  if (out_channels >= 24) return 24;
  if (out_channels < 16) return 8;
  return 16;
}

// Tries the specialised kernels first and falls back to the direct one. Each special case requires
// zero padding and dilation 1, so a padded 3×3 convolution takes the direct path. Only the plan is
// built here, nothing is launched; h and w are input sizes, ho and wo output sizes.
Conv2dLaunchPlan PlanConv2d(const Conv2dParams& p, int n, int h, int w, int ho, int wo) {
  Conv2dLaunchPlan plan;
  const bool unit_stride = p.stride_h == 1 && p.stride_w == 1;
  const bool unpadded = p.pad_h == 0 && p.pad_w == 0 && p.dilation == 1;
  const std::int64_t outputs = std::int64_t{n} * p.out_channels * ho * wo;
  if (p.kernel_h == 1 && p.kernel_w == 1 && unit_stride && unpadded) {
    const std::int64_t hw = std::int64_t{h} * w;
    // Must precede the general pointwise plan, which would also accept these channel counts. The
    // grid is sized by pixels, n·h·w, and not by output values as in the direct plan.
    if ((p.in_channels == 24 || p.in_channels == 32) && (p.out_channels == 3 || p.out_channels == 12)) {
      plan.path = Conv2dPath::kPointwiseSmallCout;
      plan.kernel = "Conv2d1x1SmallCoutKernel";
      plan.tile_channels = p.out_channels;
      plan.grid = OneDimensional(std::int64_t{n} * hw);
      plan.block = dim3(kThreadsPerBlock);
      return plan;
    }
    plan.path = Conv2dPath::kPointwiseTiled;
    plan.kernel = "Conv2d1x1TiledKernel";
    // Partial groups round up to a whole block. A 100×100 image with 48 output channels gives 313
    // blocks along x (10000 / 32 = 312.5) and 6 along y, with one layer per image.
    plan.grid = dim3(CeilDiv(hw, 32), CeilDiv(p.out_channels, 8), static_cast<unsigned>(n));
    plan.block = dim3(kThreadsPerBlock);
    return plan;
  }
  if (p.kernel_h == 2 && p.kernel_w == 2 && p.stride_h == 2 && p.stride_w == 2 && unpadded) {
    plan.path = Conv2dPath::k2x2Stride2;
    plan.kernel = "Conv2d2x2s2Kernel";
    plan.grid = OneDimensional(outputs);
    plan.block = dim3(kThreadsPerBlock);
    return plan;
  }
  if (p.kernel_h == 3 && p.kernel_w == 3 && unit_stride && unpadded) {
    const int tile = Conv2d3x3TileChannels(p.out_channels);
    plan.path = Conv2dPath::k3x3Tiled;
    plan.kernel = "Conv2d3x3s1TiledKernel";
    plan.tile_channels = tile;
    // Each block covers 16×8 output pixels of one channel tile, and z runs over images times
    // tiles. A 1918×1078 output with 24 channels gives 120 × 135 blocks and one layer per image.
    plan.grid = dim3(CeilDiv(wo, 16), CeilDiv(ho, 8), static_cast<unsigned>(n * CeilDiv(p.out_channels, tile)));
    plan.block = dim3(16, 8);
    plan.dynamic_shared_bytes = Tiled3x3SharedBytes(tile);
    return plan;
  }
  plan.path = Conv2dPath::kDirect;
  plan.kernel = "Conv2dDirectKernel";
  plan.grid = OneDimensional(outputs);
  plan.block = dim3(kThreadsPerBlock);
  return plan;
}

// Describes the tiled 3×3 kernel that the output channels select; `in_channels` is only checked
// and echoed. A null `info` or a non-positive count returns false and leaves `info` unchanged,
// whereas a failing CUDA query throws after `info` has been reset to defaults.
bool QueryConv2d3x3KernelInfo(int in_channels, int out_channels, Conv2d3x3KernelInfo* info) {
  if (info == nullptr || in_channels <= 0 || out_channels <= 0) return false;
  *info = Conv2d3x3KernelInfo{};
  const int tile = Conv2d3x3TileChannels(out_channels);
  cudaFuncAttributes attributes;
  std::memset(&attributes, 0, sizeof attributes);
  const cudaError_t err = GetConv2d3x3TiledAttributes(tile, &attributes);
  if (err != cudaSuccess) throw std::runtime_error(std::string("cudaFuncGetAttributes: ") + cudaGetErrorString(err));
  info->kernel_name = tile == 32   ? "direct_tiled_32"
                      : tile == 24 ? "direct_tiled_24"
                      : tile == 16 ? "direct_tiled_16"
                                   : "direct_tiled_8";
  info->in_channels = in_channels;
  info->out_channels = out_channels;
  info->registers = attributes.numRegs;
  info->static_shared_bytes = static_cast<int>(attributes.sharedSizeBytes);
  info->max_dynamic_shared_bytes = attributes.maxDynamicSharedSizeBytes;
  info->max_threads_per_block = attributes.maxThreadsPerBlock;
  info->threads_per_block = kTiled3x3Threads;
  info->dynamic_shared_bytes = Tiled3x3SharedBytes(tile);
  return true;
}

}  // namespace orvane::cuda::nn
