/*
 * Turns a parameter record into the steps to run on an image of a given size, and formats the log
 * lines for the rectangle crop.
 */
#include "lens_correction_plan.h"

namespace orvane::lens_detail {

LensCorrectionPlan PlanLensCorrection(const LensCalibGpuParams& params, int cols, int rows) {
  LensCorrectionPlan plan;
  plan.record = params;
  LensCalibGpuParams& r = plan.record;
  // One bad side replaces both: a 640 x 0 record on a 4000 x 3000 image becomes 4000 x 3000, not
  // 640 x 3000.
  if (r.image_width <= 0 || r.image_height <= 0) {
    r.image_width = cols;
    r.image_height = rows;
  }
  if (r.crop_reference_width <= 0 || r.crop_reference_height <= 0) {
    r.crop_reference_width = cols;
    r.crop_reference_height = rows;
  }
  plan.vignetting = r.apply_vignetting != 0;
  plan.warp = r.apply_distortion || r.apply_tca || r.apply_projection || r.circle_crop;
  // The mode test keeps the circle crop out, which the warp handles.
  plan.rect_crop = r.apply_crop && r.crop_mode == ORVANE_LENS_CROP_RECTANGLE;
  return plan;
}

std::string RectCropLine(int cols, int rows, const cv::Rect& roi) {
  return "LensCalib CUDA rect crop: src=" + std::to_string(cols) + "x" + std::to_string(rows) + " roi=(" +
         std::to_string(roi.x) + ", " + std::to_string(roi.y) + ", " + std::to_string(roi.width) + ", " +
         std::to_string(roi.height) + ")";
}

std::string RectCropResultLine(int cols, int rows) {
  return "LensCalib CUDA rect crop result: " + std::to_string(cols) + "x" + std::to_string(rows);
}

}  // namespace orvane::lens_detail
