#pragma once

// The launcher's kernels, launched over raw device views so that no OpenCV type reaches a .cu
// file. Each launcher returns the launch's error (cudaGetLastError after the launch).

#include "orvane/neural_cfa_launcher/raw_cfa_pattern.h"

#include <cuda_runtime.h>

#include <cstddef>

namespace orvane::launcher_kernels {

// A pitched plane as kernels take it: data, row step in bytes, columns, rows (24 bytes).
template <typename T>
struct PtrStepSz {
  T* data = nullptr;
  size_t step = 0;
  int cols = 0;
  int rows = 0;
};
static_assert(sizeof(PtrStepSz<float>) == 24, "kernel view layout");

struct Float3 {
  float x, y, z;
};

// In place sign(v)·|v|^exponent; channels 1 (one float per pixel) or 3.
cudaError_t LaunchPowSigned(PtrStepSz<float> plane, int channels, float exponent, cudaStream_t stream);

// The [1, 3, rows, cols] masked planes of `cfa` at `out`.
cudaError_t LaunchPackCfaMosaic(PtrStepSz<float> cfa, float* out, const RawCfaPattern& pattern, cudaStream_t stream);

// dst(y, x) = src(Reflect101(origin_y + y), Reflect101(origin_x + x)).
cudaError_t LaunchCopyReflectPaddedCfa(PtrStepSz<float> src, PtrStepSz<float> dst, int origin_x, int origin_y,
                                       cudaStream_t stream);

// The height × width tile at (origin_x, origin_y) of `cfa`, mirrored, as [1, 3, height, width]
// masked planes at `out`.
cudaError_t LaunchPackReflectPaddedCfaTile(PtrStepSz<float> cfa, float* out, int origin_x, int origin_y, int height,
                                           int width, const RawCfaPattern& pattern, cudaStream_t stream);

}  // namespace orvane::launcher_kernels
