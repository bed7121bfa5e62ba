#pragma once

// The 32-channel NHWC 3×3 trunk convolution as one implicit GEMM per layer. The GEMM library the
// design names cannot be installed here; this is the project's own kernel with that library's
// configuration (128 × 32 × 8 block tile, 64 threads, two shared-memory stages, bias folded into
// the epilogue), its status texts and its size limits.
#include <orvane/cuda/nn/gpu_kernel_kit_export.h>

#include <cuda_runtime.h>

namespace orvane::cuda::nn {

// Operation statuses, numbered as the GEMM library numbers them.
enum class CutlassStatus {
  kSuccess = 0,
  kErrorMisalignedOperand = 1,
  kErrorInvalidDataType = 2,
  kErrorInvalidLayout = 3,
  kErrorInvalidProblem = 4,
  kErrorNotSupported = 5,
  kErrorWorkspaceNull = 6,
  kErrorInternal = 7,
  kErrorArchMismatch = 8,
  kErrorInsufficientDriver = 9,
  kErrorMemoryAllocation = 10,
  kInvalid = 11,
};

// Returns on success; otherwise throws std::runtime_error `what`, ": " and the status text.
ORVANE_GPUKERNELKIT_API void CheckCutlass(CutlassStatus status, const char* what);

// out = max(0, conv3×3(in) + bias), stride 1, no padding: in NHWC [n, h, w, 32], out NHWC
// [n, h − 2, w − 2, 32], weights in KRSC order (TransformConv2d3x3WeightsCutlassKrsc), bias 32.
ORVANE_GPUKERNELKIT_API void Conv2d3x3NhwcCutlassBiasRelu(const float* in, float* out, const float* weight_krsc,
                                                          const float* bias, int n, int h, int w, int c,
                                                          cudaStream_t stream);
// Host re-layout of trained [32, 32, 3, 3] weights into KRSC (9216 floats).
ORVANE_GPUKERNELKIT_API void TransformConv2d3x3WeightsCutlassKrsc(const float* src, int c, float* dst);

}  // namespace orvane::cuda::nn
