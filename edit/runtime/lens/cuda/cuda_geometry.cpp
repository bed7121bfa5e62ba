/*
 * Resizes and affinely warps float GpuMat images on the GPU. Each public function first drops the
 * destination if the source has no data, then refuses shared memory and bad sizes, and picks a
 * typed implementation from the pixel type. That implementation validates the source, creates the
 * destination, clears old CUDA errors, launches the kernel and checks the launch. Problems found
 * on the way are thrown as std::runtime_error, mostly prefixed with the operation's name.
 */
#include "orvane/lens/cuda_geometry.h"

#include <orvane/cuda/gpu_mat_compat.h>
#include <orvane/cuda/gpu_mat_fit.h>

#include <stdexcept>
#include <string>

#include "geometry_kernels.h"

namespace orvane::CUDA {
namespace {

using geometry_detail::AffineCoefficients;
using geometry_detail::GeometryView;

constexpr const char* kDownsample = "CUDA::Downsample2xBox";
constexpr const char* kResizeArea = "CUDA::ResizeAreaApprox";
constexpr const char* kResizeLinear = "CUDA::ResizeLinear";
constexpr const char* kWarpAffine = "CUDA::WarpAffineLinear";

// Being noreturn lets callers end a branch with it, such as the default case of a switch, without
// a return.
[[noreturn]] void Fail(const char* operation, const char* problem) {
  throw std::runtime_error(std::string(operation) + ": " + problem);
}

// An earlier, unrelated failure must not be reported as this operation's.
void ClearStickyCudaError() { (void)cudaGetLastError(); }

void CheckGeometryLaunch(const char* file, int line) {
  // Reading the error also resets it. The call does not wait for the GPU, so it reports what is
  // known at this point and not a fault that a running kernel hits later.
  const cudaError_t status = cudaGetLastError();
  if (status != cudaSuccess) {
    throw std::runtime_error(std::string("CUDA geometry error: ") + cudaGetErrorString(status) + " at " + file + ":" +
                             std::to_string(line));
  }
}

// A macro, so that the file and line in the message are those of the launch and not of the
// checking function.
#define ORVANE_GEOMETRY_CHECK_LAUNCH() CheckGeometryLaunch(__FILE__, __LINE__)

void ValidateResizeLaunch(const cv::cuda::GpuMat& src, cv::Size size, const char* operation) {
  const cuda::GpuMatFit fit = cuda::CheckGpuMatFit(src, false);
  // Emptiness, size and a short step are tested first for their own messages; the last check
  // catches whatever other misfit remains.
  if (fit == cuda::GpuMatFit::Empty) {
    Fail(operation, "source GpuMat is empty");
  }
  if (size.width <= 0 || size.height <= 0) {
    Fail(operation, "destination size must be positive");
  }
  if (fit == cuda::GpuMatFit::ShortStep) {
    Fail(operation, "source step is smaller than row byte width");
  }
  if (fit != cuda::GpuMatFit::Fits) {
    Fail(operation, "source width, height and step do not fit its buffer");
  }
}

// Writing the result over the matrix being read would read what was just written (or, for the
// same header, memory the new destination replaced), so a destination sharing the source's
// memory is refused.
void RefuseSharedDestination(const cv::cuda::GpuMat& src, const cv::cuda::GpuMat& dst, const char* operation) {
  if (cuda::SharesMemory(src, dst)) {
    Fail(operation, "destination shares the source's memory");
  }
}

// A source without data leaves nothing to produce: `dst` is dropped.
bool ReleaseIfNoSource(const cv::cuda::GpuMat& src, cv::cuda::GpuMat& dst) {
  // Callers ask this before their other checks, so a source without data returns quietly even when
  // the requested size is 0x0 or the pixel type is unsupported.
  if (src.data != nullptr) {
    return false;
  }
  cuda::ReleaseGpuMat(dst, nullptr);
  return true;
}

template <class T>
GeometryView<T> ViewOf(const cv::cuda::GpuMat& mat) {
  // The view owns nothing and must not outlive the matrix. The base is a char pointer because the
  // step counts bytes, not pixels. T has to match the matrix type; DispatchPixelType sees to that.
  return {reinterpret_cast<char*>(mat.data), mat.step, mat.cols, mat.rows};
}

// Declared without a body, so a pixel type that lacks a specialisation fails to build instead of
// getting a wrong border.
template <class T>
T MakeBorderValue(const cv::Scalar& border);
template <>
float MakeBorderValue<float>(const cv::Scalar& border) {
  // A Scalar always holds four doubles; each specialisation takes as many as its pixel has
  // channels and ignores the rest.
  return static_cast<float>(border[0]);
}
template <>
float3 MakeBorderValue<float3>(const cv::Scalar& border) {
  return make_float3(static_cast<float>(border[0]), static_cast<float>(border[1]), static_cast<float>(border[2]));
}
template <>
float4 MakeBorderValue<float4>(const cv::Scalar& border) {
  return make_float4(static_cast<float>(border[0]), static_cast<float>(border[1]), static_cast<float>(border[2]),
                     static_cast<float>(border[3]));
}

// Runs `typed` with the pixel type of `type`; other types are refused with the operation's text.
template <class Typed>
void DispatchPixelType(int type, const char* operation, Typed&& typed) {
  switch (type) {
    // The argument carries only its type: the callers' generic lambdas read it through decltype
    // and never use the zero value.
    case CV_32FC1: typed(float{}); return;
    case CV_32FC3: typed(float3{}); return;
    case CV_32FC4: typed(float4{}); return;
    default: Fail(operation, "unsupported image type");
  }
}

// Source pixels per destination pixel on each axis.
struct ResizeScale {
  // Above 1 the axis shrinks, below 1 it grows: 6000 columns into 1500 give 4.0.
  float x;
  float y;
};

// Creates the destination of a resize with its size (refused when it cannot be launched over)
// and returns the scale of the resize.
ResizeScale CreateResizeDestination(const cv::cuda::GpuMat& src, cv::cuda::GpuMat& dst, cv::Size size,
                                    const char* operation) {
  // Comes before the destination is touched, so a refused source or size leaves it as it was.
  ValidateResizeLaunch(src, size, operation);
  // Kept in a named string because the call below takes a bare pointer into it and the throw uses
  // it again.
  const std::string allocation_failure = std::string(operation) + ": failed to allocate destination GpuMat";
  cuda::CreateGpuMat(dst, size.height, size.width, src.type(), nullptr, allocation_failure.c_str());
  if (dst.data == nullptr) {
    throw std::runtime_error(allocation_failure);
  }
  const dim3 grid = geometry_detail::GeometryGrid(dst.cols, dst.rows);
  if (grid.x == 0 || grid.y == 0) {
    Fail(operation, "invalid launch grid");
  }
  // The divisors are positive, as validated above. 4000x3000 into 1000x1500 gives 4.0 and 2.0, so
  // the axes may scale differently.
  return {static_cast<float>(src.cols) / static_cast<float>(size.width),
          static_cast<float>(src.rows) / static_cast<float>(size.height)};
}

template <class T>
void Downsample2xBoxTyped(const cv::cuda::GpuMat& src, cv::cuda::GpuMat& dst) {
  // Rounds up so that an odd last column or row keeps a destination pixel: 5 columns become 3, and
  // 1 stays 1 instead of becoming 0.
  const cv::Size size((src.cols + 1) / 2, (src.rows + 1) / 2);
  ValidateResizeLaunch(src, size, kDownsample);
  cuda::CreateGpuMat(dst, size.height, size.width, src.type(), nullptr, kDownsample);
  if (dst.data == nullptr) {
    return;
  }
  // Done right before the launch, so that the check after it sees only errors raised in between.
  ClearStickyCudaError();
  geometry_detail::LaunchDownsample2xBox(ViewOf<T>(src), ViewOf<T>(dst));
  ORVANE_GEOMETRY_CHECK_LAUNCH();
}

template <class T>
void ResizeLinearTyped(const cv::cuda::GpuMat& src, cv::cuda::GpuMat& dst, cv::Size size) {
  const ResizeScale scale = CreateResizeDestination(src, dst, size, kResizeLinear);
  ClearStickyCudaError();
  geometry_detail::LaunchResizeLinear(ViewOf<T>(src), ViewOf<T>(dst), scale.x, scale.y);
  ORVANE_GEOMETRY_CHECK_LAUNCH();
}

template <class T>
void ResizeAreaApproxTyped(const cv::cuda::GpuMat& src, cv::cuda::GpuMat& dst, cv::Size size) {
  const ResizeScale scale = CreateResizeDestination(src, dst, size, kResizeArea);
  ClearStickyCudaError();
  // Enlarging on either axis has no box to average over.
  if (scale.x <= 1.0f || scale.y <= 1.0f) {
    // One axis is enough to choose this path for both: 4000x1000 into 2000x2000 has scales 2.0 and
    // 0.5 and is interpolated. An axis that keeps its size has scale 1.0 and leads here too.
    geometry_detail::LaunchResizeLinear(ViewOf<T>(src), ViewOf<T>(dst), scale.x, scale.y);
  } else {
    geometry_detail::LaunchResizeArea(ViewOf<T>(src), ViewOf<T>(dst), scale.x, scale.y);
  }
  ORVANE_GEOMETRY_CHECK_LAUNCH();
}

template <class T>
void WarpAffineLinearTyped(const cv::cuda::GpuMat& src, cv::cuda::GpuMat& dst, const cv::Mat& matrix, cv::Size size,
                           const cv::Scalar& border) {
  ValidateResizeLaunch(src, size, kWarpAffine);
  cuda::CreateGpuMat(dst, size.height, size.width, src.type(), nullptr, kWarpAffine);
  cv::Mat m;
  // The coefficients are floats, so a double matrix is converted into new storage, while a float
  // matrix is only referenced.
  if (matrix.type() == CV_64FC1) {
    matrix.convertTo(m, CV_32F);
  } else if (matrix.type() == CV_32FC1) {
    m = matrix;
  } else {
    Fail(kWarpAffine, "matrix type must be CV_32F or CV_64F");
  }
  // Must precede the element reads below, because at() checks its indices only in debug builds.
  if (m.rows != 2 || m.cols != 3) {
    Fail(kWarpAffine, "matrix must be 2x3");
  }
  const AffineCoefficients coefficients{m.at<float>(0, 0), m.at<float>(0, 1), m.at<float>(0, 2),
                                        m.at<float>(1, 0), m.at<float>(1, 1), m.at<float>(1, 2)};
  ClearStickyCudaError();
  geometry_detail::LaunchWarpAffineLinear(ViewOf<T>(src), ViewOf<T>(dst), coefficients, MakeBorderValue<T>(border));
  ORVANE_GEOMETRY_CHECK_LAUNCH();
}

void RequirePositiveSize(cv::Size size, const char* operation, const char* problem) {
  // Runs before the pixel type is looked at, so a call with both a bad size and a bad type reports
  // the size.
  if (size.width <= 0 || size.height <= 0) {
    Fail(operation, problem);
  }
}

}  // namespace

void Downsample2xBox(const cv::cuda::GpuMat& src, cv::cuda::GpuMat& dst) {
  if (ReleaseIfNoSource(src, dst)) {
    return;
  }
  RefuseSharedDestination(src, dst, kDownsample);
  // The lambda is instantiated for each of the three pixel types, and the switch on the source's
  // type picks one at run time.
  DispatchPixelType(src.type(), kDownsample, [&](auto pixel) { Downsample2xBoxTyped<decltype(pixel)>(src, dst); });
}

void ResizeAreaApprox(const cv::cuda::GpuMat& src, cv::cuda::GpuMat& dst, cv::Size size) {
  if (ReleaseIfNoSource(src, dst)) {
    return;
  }
  RefuseSharedDestination(src, dst, kResizeArea);
  RequirePositiveSize(size, kResizeArea, "destination size must be positive");
  DispatchPixelType(src.type(), kResizeArea,
                    [&](auto pixel) { ResizeAreaApproxTyped<decltype(pixel)>(src, dst, size); });
}

void ResizeLinear(const cv::cuda::GpuMat& src, cv::cuda::GpuMat& dst, cv::Size size) {
  if (ReleaseIfNoSource(src, dst)) {
    return;
  }
  RefuseSharedDestination(src, dst, kResizeLinear);
  RequirePositiveSize(size, kResizeLinear, "destination size must be positive");
  DispatchPixelType(src.type(), kResizeLinear, [&](auto pixel) { ResizeLinearTyped<decltype(pixel)>(src, dst, size); });
}

void WarpAffineLinear(const cv::cuda::GpuMat& src, cv::cuda::GpuMat& dst, const cv::Mat& matrix, cv::Size size,
                      const cv::Scalar& border) {
  if (ReleaseIfNoSource(src, dst)) {
    return;
  }
  RefuseSharedDestination(src, dst, kWarpAffine);
  RequirePositiveSize(size, kWarpAffine, "output size must be positive");
  // The border travels as a Scalar up to the typed function, where a one-channel image uses only
  // its first value.
  DispatchPixelType(src.type(), kWarpAffine,
                    [&](auto pixel) { WarpAffineLinearTyped<decltype(pixel)>(src, dst, matrix, size, border); });
}

}  // namespace orvane::CUDA
