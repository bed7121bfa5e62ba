#pragma once

// Launches of the CUDA resampling kernels on the default stream, for float, float3 and float4
// pixels. OpenCV stays out of the kernels: images travel as plain views. A launch error is left
// as the thread's last CUDA error for the caller to check.
#include <cstddef>

#include <cuda_runtime.h>

namespace orvane::geometry_detail {

// Rows of `T` pixels, `step` bytes apart.
template <class T>
struct GeometryView {
  char* data;
  std::size_t step;
  int cols;
  int rows;
};

// Blocks of 16 x 16 threads covering `cols` x `rows`.
dim3 GeometryBlock();
dim3 GeometryGrid(int cols, int rows);

// The inverse affine map (destination pixel -> source position), row by row.
struct AffineCoefficients {
  float m00, m01, m02;
  float m10, m11, m12;
};

template <class T>
void LaunchDownsample2xBox(GeometryView<T> src, GeometryView<T> dst);
template <class T>
void LaunchResizeLinear(GeometryView<T> src, GeometryView<T> dst, float scale_x, float scale_y);
template <class T>
void LaunchResizeArea(GeometryView<T> src, GeometryView<T> dst, float scale_x, float scale_y);
template <class T>
void LaunchWarpAffineLinear(GeometryView<T> src, GeometryView<T> dst, AffineCoefficients m, T border);

}  // namespace orvane::geometry_detail
