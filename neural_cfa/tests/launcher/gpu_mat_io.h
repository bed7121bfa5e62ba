#pragma once

// Host images in and out of device GPU matrices, through the runtime's own pitched copies.

#include <orvane/cuda/gpu_mat_compat.h>

#include <opencv2/core/cuda.hpp>

#include <cuda_runtime.h>

#include <stdexcept>
#include <vector>

namespace orvane::neural_cfa::test {

// A device matrix holding `values` (rows × cols × channels floats, packed rows); free it with
// orvane::cuda::ReleaseGpuMat.
inline cv::cuda::GpuMat UploadMat(const std::vector<float>& values, int rows, int cols, int type) {
  cv::cuda::GpuMat mat;
  orvane::cuda::CreateGpuMat(mat, rows, cols, type, nullptr, "UploadMat");
  const size_t row_bytes = static_cast<size_t>(cols) * CV_ELEM_SIZE(type);
  if (values.size() * sizeof(float) != row_bytes * rows) throw std::runtime_error("UploadMat: size mismatch");
  if (cudaMemcpy2D(mat.data, mat.step, values.data(), row_bytes, row_bytes, rows, cudaMemcpyHostToDevice) !=
      cudaSuccess)
    throw std::runtime_error("UploadMat: copy failed");
  return mat;
}

// The matrix's floats with packed rows.
inline std::vector<float> DownloadMat(const cv::cuda::GpuMat& mat) {
  const size_t row_bytes = static_cast<size_t>(mat.cols) * mat.elemSize();
  std::vector<float> values(row_bytes / sizeof(float) * mat.rows);
  if (cudaMemcpy2D(values.data(), row_bytes, mat.data, mat.step, row_bytes, mat.rows, cudaMemcpyDeviceToHost) !=
      cudaSuccess)
    throw std::runtime_error("DownloadMat: copy failed");
  return values;
}

// Owns a device matrix for the length of a test.
class OwnedMat {
 public:
  OwnedMat(const std::vector<float>& values, int rows, int cols, int type = CV_32FC1)
      : mat_(UploadMat(values, rows, cols, type)) {}
  OwnedMat() = default;
  ~OwnedMat() { orvane::cuda::ReleaseGpuMat(mat_, nullptr); }
  OwnedMat(const OwnedMat&) = delete;
  OwnedMat& operator=(const OwnedMat&) = delete;
  cv::cuda::GpuMat& get() { return mat_; }

 private:
  cv::cuda::GpuMat mat_;
};

}  // namespace orvane::neural_cfa::test
