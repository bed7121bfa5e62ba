#pragma once

// Lens correction of an RGBA float image held in an OpenCV CUDA matrix.
#include <opencv2/core/cuda.hpp>

#include "orvane/lens/lens_calib_gpu_params.h"
#include "orvane/lens/optics_correct_export.h"

namespace orvane::CUDA {

// Applies the record's vignetting (in place), geometric warp (into a new matrix) and rectangle
// crop (a copied region) to a CV_32FC4 image, replacing `image`. Work goes to `stream`, or to
// the default stream with a device synchronisation after each kernel when `stream` is null.
// An empty image is left alone; another type throws. A CUDA error is written to standard error
// as "CUDA Error: <text> at <file>:<line>" and thrown with that text.
ORVANE_OPTICSCORRECT_API void ApplyLensCalibration(cv::cuda::GpuMat& image, const LensCalibGpuParams& params,
                                                   cv::cuda::Stream* stream);

}  // namespace orvane::CUDA
