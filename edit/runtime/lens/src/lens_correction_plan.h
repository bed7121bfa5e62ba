#pragma once

// What one lens correction of an image does, decided the same way by the CUDA and OpenCL
// entries: the record completed with the image's size, and the steps it asks for.
#include <string>

#include <opencv2/core/types.hpp>

#include "orvane/lens/lens_calib_gpu_params.h"

namespace orvane::lens_detail {

struct LensCorrectionPlan {
  LensCalibGpuParams record{};
  bool vignetting = false;
  // Distortion, TCA, a projection change or the circle crop: one warp into a new image.
  bool warp = false;
  bool rect_crop = false;

  bool Any() const { return vignetting || warp || rect_crop; }
};

// A private copy of `params`: sizes that are not positive become the image's (both of a pair).
LensCorrectionPlan PlanLensCorrection(const LensCalibGpuParams& params, int cols, int rows);

// "LensCalib CUDA rect crop: src=WxH roi=(x, y, w, h)"
std::string RectCropLine(int cols, int rows, const cv::Rect& roi);
// "LensCalib CUDA rect crop result: WxH"
std::string RectCropResultLine(int cols, int rows);

}  // namespace orvane::lens_detail
