#pragma once

// Lens correction of an RGBA float image held in an OpenCL buffer of the ComputeHub context.
#include "orvane/lens/lens_calib_gpu_params.h"
#include "orvane/lens/opencl_image.h"
#include "orvane/lens/optics_correct_export.h"

namespace orvane::OpenCL::Geometry {

// Applies the record's vignetting (in place), geometric warp (into a new buffer) and rectangle
// crop (a copied region, skipped when it covers the whole image) to a CV_32FC4 image, replacing
// `image`, on the calling thread's queue, and returns with that work finished. The kernels come
// from the program "edit_geometry_lens_calib", which the editor registers beforehand. An empty
// image or a record with nothing to apply returns at once; another type throws.
ORVANE_OPTICSCORRECT_API void ApplyLensCalibration(opencl::OpenClImage& image, const LensCalibGpuParams& params);

}  // namespace orvane::OpenCL::Geometry
