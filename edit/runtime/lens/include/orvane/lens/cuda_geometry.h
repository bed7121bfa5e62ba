#pragma once

// Resampling of float images (CV_32FC1, CV_32FC3, CV_32FC4) held in OpenCV CUDA matrices. Each
// operation validates its input, (re)creates `dst`, launches one kernel on the default stream
// and returns without waiting for it; a launch error is thrown as "CUDA geometry error: ...".
// A source without data releases `dst` and returns.
#include <opencv2/core.hpp>
#include <opencv2/core/cuda.hpp>

#include "orvane/lens/optics_correct_export.h"

namespace orvane::CUDA {

// Halves each side (odd sizes round up); each pixel averages the 2 x 2 source pixels that exist.
ORVANE_OPTICSCORRECT_API void Downsample2xBox(const cv::cuda::GpuMat& src, cv::cuda::GpuMat& dst);

// Area averaging when both axes shrink, else the bilinear resize.
ORVANE_OPTICSCORRECT_API void ResizeAreaApprox(const cv::cuda::GpuMat& src, cv::cuda::GpuMat& dst, cv::Size size);

// Bilinear with pixel centres aligned; positions beyond the outer pixel centres fade toward zero.
ORVANE_OPTICSCORRECT_API void ResizeLinear(const cv::cuda::GpuMat& src, cv::cuda::GpuMat& dst, cv::Size size);

// Bilinear warp; `matrix` (2 x 3, CV_32F or CV_64F) maps destination pixels to source
// positions, and neighbours outside the source read `border`.
ORVANE_OPTICSCORRECT_API void WarpAffineLinear(const cv::cuda::GpuMat& src, cv::cuda::GpuMat& dst,
                                               const cv::Mat& matrix, cv::Size size, const cv::Scalar& border);

}  // namespace orvane::CUDA
