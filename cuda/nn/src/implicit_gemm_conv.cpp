// The trunk convolution's set-up in the GEMM library's terms: problem size, can_implement with
// the library's limits, initialisation of the launch parameters, launch and status checks.
#include <orvane/cuda/nn/conv2d_cutlass.h>

#include "implicit_gemm_conv_kernels.h"
#include "launch_shapes.h"
#include "tensor_checks.h"

#include <cstdint>
#include <string>

namespace orvane::cuda::nn {
namespace {

constexpr int kChannels = 32;
// Largest byte size the problem check accepts for one tensor, 2^31 - 1, which is 536,870,911 whole
// floats.
constexpr std::int64_t kMaxTensorBytes = (std::int64_t{1} << 31) - 1;
constexpr std::int64_t kMaxGridY = 65535;

// Input extents n, h, w, c, then k filters of r by s taps, then the output extents p and q. The
// entry point fills this by position, so the order of the fields matters.
struct Conv2dProblemSize {
  int n, h, w, c, k, r, s, p, q;
};

CutlassStatus CanImplement(const Conv2dProblemSize& problem) {
  // The first factor is widened so that the whole product is computed in 64 bits; the 4 is the
  // size of a float. With 1080 by 1920 images of 32 channels, n = 8 needs 2,123,366,400 bytes and
  // passes, while n = 9 needs 2,388,787,200 and is refused.
  const std::int64_t input_bytes = std::int64_t{problem.n} * problem.h * problem.w * problem.c * 4;
  const std::int64_t filter_bytes = std::int64_t{problem.k} * problem.r * problem.s * problem.c * 4;
  const std::int64_t output_bytes = std::int64_t{problem.n} * problem.p * problem.q * problem.k * 4;
  if (input_bytes > kMaxTensorBytes || filter_bytes > kMaxTensorBytes || output_bytes > kMaxTensorBytes)
    return CutlassStatus::kErrorInvalidProblem;
  // The filters make up the y extent of the grid. The 32 filters the entry point passes give
  // CeilDiv(32, 32) = 1.
  if (CeilDiv(problem.k, kGemmTileN) > kMaxGridY) return CutlassStatus::kErrorInvalidProblem;
  return CutlassStatus::kSuccess;
}

// No workspace is needed; the launch parameters are the grid of GEMM tiles.
CutlassStatus Initialize(const Conv2dProblemSize& problem, ImplicitGemmConvArgs& args) {
  // One GEMM row per output pixel. A 66 by 130 input with n = 1 has 64 by 128 outputs, so 8192
  // rows and a grid of 64 by 1 blocks; a partly filled last tile still gets a block.
  const std::int64_t rows = std::int64_t{problem.n} * problem.p * problem.q;
  args.grid = dim3(CeilDiv(rows, kGemmTileM), CeilDiv(problem.k, kGemmTileN), 1);
  return CutlassStatus::kSuccess;
}

const char* StatusText(CutlassStatus status) {
  switch (status) {
    case CutlassStatus::kErrorMisalignedOperand: return "Error Misaligned Operand";
    case CutlassStatus::kErrorInvalidDataType: return "Error Invalid Data Type";
    case CutlassStatus::kErrorInvalidLayout: return "Error Invalid Layout";
    case CutlassStatus::kErrorInvalidProblem: return "Error Invalid Problem";
    case CutlassStatus::kErrorNotSupported: return "Error Not Supported";
    case CutlassStatus::kErrorWorkspaceNull: return "Error Workspace Null";
    case CutlassStatus::kErrorInternal: return "Error Internal";
    case CutlassStatus::kErrorArchMismatch: return "Error Architecture Mismatch";
    case CutlassStatus::kErrorInsufficientDriver: return "Error Insufficient Driver";
    case CutlassStatus::kErrorMemoryAllocation: return "Error Memory Allocation failed";
    default: return "Invalid status";
  }
}

}  // namespace

void CheckCutlass(CutlassStatus status, const char* what) {
  if (status == CutlassStatus::kSuccess) return;
  throw std::runtime_error(std::string(what) + ": " + StatusText(status));
}

void Conv2d3x3NhwcCutlassBiasRelu(const float* in, float* out, const float* weight_krsc, const float* bias, int n,
                                  int h, int w, int c, cudaStream_t stream) {
  Require(in != nullptr && out != nullptr && weight_krsc != nullptr && bias != nullptr && n > 0 && h > 2 && w > 2 &&
              c == kChannels,
          "Conv2d3x3NhwcCutlassBiasRelu: expected valid C=32 NHWC tensors");
  // No padding and a step of one pixel: each side shrinks by 2. The check for h > 2 and w > 2
  // keeps both output extents at 1 or more.
  const Conv2dProblemSize problem{n, h, w, kChannels, kChannels, 3, 3, h - 2, w - 2};
  // The grid stays zero until Initialize fills it, so the launch has to come after that call.
  ImplicitGemmConvArgs args{in, weight_krsc, bias, out, n, h, w, problem.p, problem.q, dim3(0, 0, 0)};
  CheckCutlass(CanImplement(problem), "CUTLASS Conv2d can_implement");
  CheckCutlass(Initialize(problem, args), "CUTLASS Conv2d initialize");
  LaunchImplicitGemmConv3x3(args, stream);
  // As the library reports it: a failed launch is an internal error, without the CUDA text.
  if (cudaGetLastError() != cudaSuccess) CheckCutlass(CutlassStatus::kErrorInternal, "CUTLASS Conv2d launch");
}

// Reorders host weights from filter, input channel, row, column to filter, row, column, input
// channel. Both arrays hold 32·32·9 = 9216 floats and must not overlap, since elements are written
// before others are read. For k = 1, i = 2, r = 0, s = 1 the value moves from index 307 to 322.
void TransformConv2d3x3WeightsCutlassKrsc(const float* src, int c, float* dst) {
  Require(src != nullptr && dst != nullptr && c == kChannels,
          "TransformConv2d3x3WeightsCutlassKrsc: expected a C=32 trunk");
  for (int k = 0; k < kChannels; ++k)
    for (int i = 0; i < kChannels; ++i)
      for (int r = 0; r < 3; ++r)
        for (int s = 0; s < 3; ++s)
          dst[((k * 3 + r) * 3 + s) * kChannels + i] = src[((k * kChannels + i) * 3 + r) * 3 + s];
}

}  // namespace orvane::cuda::nn
