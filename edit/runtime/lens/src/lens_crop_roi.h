#pragma once

// The rectangle crop of a lens record in pixels, shared by the CUDA and OpenCL entries.
#include <opencv2/core/types.hpp>

#include "orvane/lens/lens_calib_gpu_params.h"

namespace orvane::lens_detail {

CropRectPx ResolveCropRectPxHost(const LensCalibGpuParams& params);

// The crop region inside the reference frame, at least one pixel wide and high; (0, 0, 0, 0)
// without a reference size.
cv::Rect ComputeRectCropRoi(const LensCalibGpuParams& params);

}  // namespace orvane::lens_detail
