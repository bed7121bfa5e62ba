#pragma once

// OpenCV GPU matrices as the kernel views of launcher_kernels.h, and the launcher's own
// host-side steps shared by the preparation and the entry points.

#include "launcher/launcher_kernels.h"

#include <orvane/cuda/nn/device_tensor.h>

#include <opencv2/core/cuda.hpp>

#include <cuda_runtime.h>

namespace orvane::launcher_kernels {

inline PtrStepSz<float> FloatView(const cv::cuda::GpuMat& mat) {
  return PtrStepSz<float>{reinterpret_cast<float*>(mat.data), mat.step, mat.cols, mat.rows};
}

inline bool IsNonEmptyGray(const cv::cuda::GpuMat& mat) { return mat.data != nullptr && mat.type() == CV_32FC1; }

// In-place signed power of a CV_32FC1 or CV_32FC3 matrix; nothing for one without data.
void LaunchPowSigned(cv::cuda::GpuMat& mat, float exponent, cv::cuda::Stream* stream);

// The [1, 3, rows, cols] masked planes of `cfa` written at out.data; the caller guarantees the
// tensor's shape.
void PackCfaMosaic(const cv::cuda::GpuMat& cfa, cuda::nn::DeviceTensor& out, const RawCfaPattern& pattern,
                   cudaStream_t stream);

}  // namespace orvane::launcher_kernels
