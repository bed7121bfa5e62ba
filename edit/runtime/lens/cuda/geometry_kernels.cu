// The CUDA resampling kernels: one thread per destination pixel, threads outside the
// destination return at once. Pixel arithmetic is written once for the three pixel types.
#include <orvane/cuda/launch.cuh>

#include <math.h>

#include "geometry_kernels.h"

namespace orvane::geometry_detail {
namespace {

__host__ __device__ inline float MulAdd(float acc, float v, float w) { return acc + v * w; }
__host__ __device__ inline float3 MulAdd(float3 acc, float3 v, float w) {
  return make_float3(acc.x + v.x * w, acc.y + v.y * w, acc.z + v.z * w);
}
__host__ __device__ inline float4 MulAdd(float4 acc, float4 v, float w) {
  return make_float4(acc.x + v.x * w, acc.y + v.y * w, acc.z + v.z * w, acc.w + v.w * w);
}

__host__ __device__ inline float Divide(float v, float d) { return v / d; }
__host__ __device__ inline float3 Divide(float3 v, float d) { return make_float3(v.x / d, v.y / d, v.z / d); }
__host__ __device__ inline float4 Divide(float4 v, float d) { return make_float4(v.x / d, v.y / d, v.z / d, v.w / d); }

template <class T>
__host__ __device__ inline const T& PixelAt(const GeometryView<T>& image, int x, int y) {
  return reinterpret_cast<const T*>(image.data + static_cast<std::size_t>(y) * image.step)[x];
}

template <class T>
__host__ __device__ inline T& PixelAt(GeometryView<T>& image, int x, int y) {
  return reinterpret_cast<T*>(image.data + static_cast<std::size_t>(y) * image.step)[x];
}

template <class T>
__host__ __device__ inline T TapOr(const GeometryView<T>& src, int x, int y, T outside) {
  return (x >= 0 && y >= 0 && x < src.cols && y < src.rows) ? PixelAt(src, x, y) : outside;
}

// Bilinear interpolation at (px, py); a neighbour outside the source reads `outside` and the
// weights are not renormalised. A position whose four neighbours all lie outside (or that is
// not finite) is `outside` without reaching an integer conversion.
template <class T>
__host__ __device__ inline T BilinearOr(const GeometryView<T>& src, float px, float py, T outside) {
  if (!(px >= -1.0f && py >= -1.0f && px < static_cast<float>(src.cols) && py < static_cast<float>(src.rows))) {
    return outside;
  }
  const float fx0 = floorf(px);
  const float fy0 = floorf(py);
  const int x0 = static_cast<int>(fx0);
  const int y0 = static_cast<int>(fy0);
  const float fx = px - fx0;
  const float fy = py - fy0;
  T acc{};
  acc = MulAdd(acc, TapOr(src, x0, y0, outside), (1.0f - fx) * (1.0f - fy));
  acc = MulAdd(acc, TapOr(src, x0 + 1, y0, outside), fx * (1.0f - fy));
  acc = MulAdd(acc, TapOr(src, x0, y0 + 1, outside), (1.0f - fx) * fy);
  acc = MulAdd(acc, TapOr(src, x0 + 1, y0 + 1, outside), fx * fy);
  return acc;
}

__host__ __device__ inline int IntMin(int a, int b) { return a < b ? a : b; }
__host__ __device__ inline int IntMax(int a, int b) { return a > b ? a : b; }

// The destination pixel of the calling thread; false for threads outside the destination.
template <class T>
__host__ __device__ inline bool DestinationPixel(const GeometryView<T>& dst, int* x, int* y) {
  *x = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  *y = static_cast<int>(blockIdx.y * blockDim.y + threadIdx.y);
  return *x < dst.cols && *y < dst.rows;
}

}  // namespace

// Registers the three pixel types' instances of a kernel.
#define ORVANE_GEOMETRY_KERNEL(kernel) \
  ORVANE_CUDA_KERNEL(kernel<float>);   \
  ORVANE_CUDA_KERNEL(kernel<float3>);  \
  ORVANE_CUDA_KERNEL(kernel<float4>)

template <class T>
__global__ void Downsample2xBoxKernel(GeometryView<T> src, GeometryView<T> dst) {
  int x = 0;
  int y = 0;
  if (!DestinationPixel(dst, &x, &y)) {
    return;
  }
  T sum{};
  int count = 0;
  for (int dy = 0; dy < 2; ++dy) {
    for (int dx = 0; dx < 2; ++dx) {
      const int sx = 2 * x + dx;
      const int sy = 2 * y + dy;
      if (sx < src.cols && sy < src.rows) {
        sum = MulAdd(sum, PixelAt(src, sx, sy), 1.0f);
        ++count;
      }
    }
  }
  if (count > 0) {
    PixelAt(dst, x, y) = Divide(sum, static_cast<float>(count));
  }
}
ORVANE_GEOMETRY_KERNEL(Downsample2xBoxKernel);

// Pixel centres aligned; enlarged edges fade toward zero outside the first and last centres.
template <class T>
__global__ void ResizeLinearKernel(GeometryView<T> src, GeometryView<T> dst, float scale_x, float scale_y) {
  int x = 0;
  int y = 0;
  if (!DestinationPixel(dst, &x, &y)) {
    return;
  }
  const float px = (static_cast<float>(x) + 0.5f) * scale_x - 0.5f;
  const float py = (static_cast<float>(y) + 0.5f) * scale_y - 0.5f;
  PixelAt(dst, x, y) = BilinearOr(src, px, py, T{});
}
ORVANE_GEOMETRY_KERNEL(ResizeLinearKernel);

// Each destination pixel averages the source box it covers, weighting every source pixel by its
// overlap with the box.
template <class T>
__global__ void ResizeAreaKernel(GeometryView<T> src, GeometryView<T> dst, float scale_x, float scale_y) {
  int x = 0;
  int y = 0;
  if (!DestinationPixel(dst, &x, &y)) {
    return;
  }
  const float box_x0 = static_cast<float>(x) * scale_x;
  const float box_x1 = static_cast<float>(x + 1) * scale_x;
  const float box_y0 = static_cast<float>(y) * scale_y;
  const float box_y1 = static_cast<float>(y + 1) * scale_y;
  const int first_x = IntMax(static_cast<int>(floorf(box_x0)), 0);
  const int end_x = IntMin(static_cast<int>(ceilf(box_x1)), src.cols);
  const int first_y = IntMax(static_cast<int>(floorf(box_y0)), 0);
  const int end_y = IntMin(static_cast<int>(ceilf(box_y1)), src.rows);
  T sum{};
  float weight_sum = 0.0f;
  for (int sy = first_y; sy < end_y; ++sy) {
    const float wy = fmaxf(0.0f, fminf(box_y1, static_cast<float>(sy + 1)) - fmaxf(box_y0, static_cast<float>(sy)));
    for (int sx = first_x; sx < end_x; ++sx) {
      const float wx = fmaxf(0.0f, fminf(box_x1, static_cast<float>(sx + 1)) - fmaxf(box_x0, static_cast<float>(sx)));
      const float w = wx * wy;
      if (w <= 0.0f) {
        continue;
      }
      sum = MulAdd(sum, PixelAt(src, sx, sy), w);
      weight_sum += w;
    }
  }
  if (weight_sum > 1e-8f) {
    PixelAt(dst, x, y) = Divide(sum, weight_sum);
  } else {
    const int sx = IntMin(IntMax(static_cast<int>(box_x0), 0), src.cols - 1);
    const int sy = IntMin(IntMax(static_cast<int>(box_y0), 0), src.rows - 1);
    PixelAt(dst, x, y) = PixelAt(src, sx, sy);
  }
}
ORVANE_GEOMETRY_KERNEL(ResizeAreaKernel);

// The matrix maps integer destination coordinates to source positions.
template <class T>
__global__ void WarpAffineLinearKernel(GeometryView<T> src, GeometryView<T> dst, float m00, float m01, float m02,
                                       float m10, float m11, float m12, T border) {
  int x = 0;
  int y = 0;
  if (!DestinationPixel(dst, &x, &y)) {
    return;
  }
  const float fx = static_cast<float>(x);
  const float fy = static_cast<float>(y);
  PixelAt(dst, x, y) = BilinearOr(src, m00 * fx + m01 * fy + m02, m10 * fx + m11 * fy + m12, border);
}
ORVANE_GEOMETRY_KERNEL(WarpAffineLinearKernel);

dim3 GeometryBlock() { return dim3(16, 16); }

dim3 GeometryGrid(int cols, int rows) {
  return dim3(static_cast<unsigned>((cols + 15) / 16), static_cast<unsigned>((rows + 15) / 16));
}

template <class T>
void LaunchDownsample2xBox(GeometryView<T> src, GeometryView<T> dst) {
  orvane::cuda::LaunchKernel(Downsample2xBoxKernel<T>, GeometryGrid(dst.cols, dst.rows), GeometryBlock(), 0, nullptr,
                             src, dst);
}

template <class T>
void LaunchResizeLinear(GeometryView<T> src, GeometryView<T> dst, float scale_x, float scale_y) {
  orvane::cuda::LaunchKernel(ResizeLinearKernel<T>, GeometryGrid(dst.cols, dst.rows), GeometryBlock(), 0, nullptr, src,
                             dst, scale_x, scale_y);
}

template <class T>
void LaunchResizeArea(GeometryView<T> src, GeometryView<T> dst, float scale_x, float scale_y) {
  orvane::cuda::LaunchKernel(ResizeAreaKernel<T>, GeometryGrid(dst.cols, dst.rows), GeometryBlock(), 0, nullptr, src,
                             dst, scale_x, scale_y);
}

template <class T>
void LaunchWarpAffineLinear(GeometryView<T> src, GeometryView<T> dst, AffineCoefficients m, T border) {
  orvane::cuda::LaunchKernel(WarpAffineLinearKernel<T>, GeometryGrid(dst.cols, dst.rows), GeometryBlock(), 0, nullptr,
                             src, dst, m.m00, m.m01, m.m02, m.m10, m.m11, m.m12, border);
}

#define ORVANE_GEOMETRY_INSTANTIATE(T)                                                 \
  template void LaunchDownsample2xBox<T>(GeometryView<T>, GeometryView<T>);            \
  template void LaunchResizeLinear<T>(GeometryView<T>, GeometryView<T>, float, float); \
  template void LaunchResizeArea<T>(GeometryView<T>, GeometryView<T>, float, float);   \
  template void LaunchWarpAffineLinear<T>(GeometryView<T>, GeometryView<T>, AffineCoefficients, T);
ORVANE_GEOMETRY_INSTANTIATE(float)
ORVANE_GEOMETRY_INSTANTIATE(float3)
ORVANE_GEOMETRY_INSTANTIATE(float4)
#undef ORVANE_GEOMETRY_INSTANTIATE
#undef ORVANE_GEOMETRY_KERNEL

}  // namespace orvane::geometry_detail
