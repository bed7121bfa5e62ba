#include "orvane/lens/cuda_lens_calibration.h"

#include <orvane/cuda/gpu_mat_compat.h>
#include <orvane/cuda/gpu_mat_fit.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>

#include "lens_correction_plan.h"
#include "lens_crop_roi.h"
#include "lens_kernels.h"

namespace orvane {
namespace {

using lens_detail::LensImageView;

// A CUDA failure here must not end the editor's process (unsaved work would be lost): the
// error is written to standard error as before and thrown to the caller.
void CheckLensCuda(cudaError_t status, const char* file, int line) {
  if (status == cudaSuccess) {
    return;
  }
  const std::string text =
      std::string("CUDA Error: ") + cudaGetErrorString(status) + " at " + file + ":" + std::to_string(line);
  std::fprintf(stderr, "%s\n", text.c_str());
  throw std::runtime_error(text);
}

#define ORVANE_LENS_CUDA_CHECK(status) CheckLensCuda((status), __FILE__, __LINE__)

cudaStream_t GetCudaStream(cv::cuda::Stream* stream) { return cuda::RawCudaStream(stream); }

void SyncIfDefaultStream(cv::cuda::Stream* stream) {
  if (stream == nullptr) {
    ORVANE_LENS_CUDA_CHECK(cudaDeviceSynchronize());
  }
}

LensImageView ViewOf(cv::cuda::GpuMat& mat) {
  return {reinterpret_cast<char*>(mat.data), mat.step, mat.cols, mat.rows};
}

// A matrix of this call, freed (after the stream's work) unless handed to the image.
class ScratchMat {
 public:
  explicit ScratchMat(cudaStream_t stream) : stream_(stream) {}
  ScratchMat(const ScratchMat&) = delete;
  ScratchMat& operator=(const ScratchMat&) = delete;
  ~ScratchMat() { cuda::ReleaseGpuMat(mat_, stream_); }

  cv::cuda::GpuMat& mat() { return mat_; }

  // The image takes this matrix; its previous buffer is freed once the stream has finished
  // with it, since the kernel just enqueued may still read it.
  void MoveInto(cv::cuda::GpuMat& image) {
    cuda::ReleaseGpuMat(image, stream_);
    image.swap(mat_);
  }

 private:
  cudaStream_t stream_;
  cv::cuda::GpuMat mat_;
};

void CropRectangle(cv::cuda::GpuMat& image, const LensCalibGpuParams& record, cv::cuda::Stream* stream) {
  const cv::Rect roi = lens_detail::ComputeRectCropRoi(record);
  std::cout << lens_detail::RectCropLine(image.cols, image.rows, roi) << std::endl;
  if (roi.width < 1 || roi.height < 1) {
    return;
  }
  // The region lies in the crop reference frame, which a record may give larger than the image.
  if (roi.x + roi.width > image.cols || roi.y + roi.height > image.rows) {
    throw std::runtime_error("CUDA::ApplyLensCalibration: crop region lies outside the image");
  }
  const cudaStream_t s = GetCudaStream(stream);
  ScratchMat cropped(s);
  cuda::CreateGpuMat(cropped.mat(), roi.height, roi.width, image.type(), s, "CUDA::ApplyLensCalibration");
  const char* from = reinterpret_cast<const char*>(image.ptr(roi.y)) + roi.x * image.elemSize();
  const std::size_t row_bytes = roi.width * image.elemSize();
  if (stream != nullptr) {
    ORVANE_LENS_CUDA_CHECK(cudaMemcpy2DAsync(cropped.mat().data, cropped.mat().step, from, image.step, row_bytes,
                                             roi.height, cudaMemcpyDeviceToDevice, s));
  } else {
    ORVANE_LENS_CUDA_CHECK(cudaMemcpy2D(cropped.mat().data, cropped.mat().step, from, image.step, row_bytes, roi.height,
                                        cudaMemcpyDeviceToDevice));
  }
  cropped.MoveInto(image);
  std::cout << lens_detail::RectCropResultLine(image.cols, image.rows) << std::endl;
}

}  // namespace

void CUDA::ApplyLensCalibration(cv::cuda::GpuMat& image, const LensCalibGpuParams& params, cv::cuda::Stream* stream) {
  if (image.empty()) {
    return;
  }
  if (image.type() != CV_32FC4) {
    throw std::runtime_error("CUDA::ApplyLensCalibration expects CV_32FC4 input");
  }
  // The kernels write every pixel the header claims: a header larger than its buffer is
  // refused before anything is launched.
  if (cuda::CheckGpuMatFit(image, true) != cuda::GpuMatFit::Fits) {
    throw std::runtime_error("CUDA::ApplyLensCalibration: image width, height and step do not fit its buffer");
  }
  const lens_detail::LensCorrectionPlan plan = lens_detail::PlanLensCorrection(params, image.cols, image.rows);
  if (!plan.Any()) {
    return;
  }
  const cudaStream_t s = GetCudaStream(stream);
  if (plan.vignetting) {
    lens_detail::LaunchLensVignetting(ViewOf(image), plan.record, s);
    ORVANE_LENS_CUDA_CHECK(cudaGetLastError());
    SyncIfDefaultStream(stream);
  }
  if (plan.warp) {
    ScratchMat warped(s);
    cuda::CreateGpuMat(warped.mat(), image.rows, image.cols, image.type(), s, "CUDA::ApplyLensCalibration");
    lens_detail::LaunchLensWarp(ViewOf(image), ViewOf(warped.mat()), plan.record, s);
    ORVANE_LENS_CUDA_CHECK(cudaGetLastError());
    SyncIfDefaultStream(stream);
    warped.MoveInto(image);
  }
  if (plan.rect_crop) {
    CropRectangle(image, plan.record, stream);
  }
}

}  // namespace orvane
