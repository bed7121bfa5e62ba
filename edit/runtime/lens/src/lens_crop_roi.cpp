/*
 * Turns a record's crop bounds into a whole-pixel rectangle: the edges are rounded, put in order
 * and clamped, so that a valid reference size yields a non-empty region inside it.
 */
#include "lens_crop_roi.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace orvane::lens_detail {
namespace {

// Clamps to [low, high]; the upper limit wins when it is below the lower one.
long ClampUpperWins(long value, long low, long high) { return std::min(std::max(value, low), high); }

}  // namespace

CropRectPx ResolveCropRectPxHost(const LensCalibGpuParams& params) { return ResolveCropRectPx(&params); }

cv::Rect ComputeRectCropRoi(const LensCalibGpuParams& params) {
  const long w = params.crop_reference_width;
  const long h = params.crop_reference_height;
  if (w < 1 || h < 1) {
    return {0, 0, 0, 0};
  }
  const CropRectPx rect = ResolveCropRectPxHost(params);
  long left = std::lround(rect.left);
  long right = std::lround(rect.right);
  long top = std::lround(rect.top);
  long bottom = std::lround(rect.bottom);
  // The clamping below relies on ordered edges, and swapped bounds describe the same region.
  if (left > right) {
    std::swap(left, right);
  }
  if (top > bottom) {
    std::swap(top, bottom);
  }
  // The start is held to the last pixel to leave room for one: with w = 100 and both edges at 100,
  // x is 99, r is 100 and the width is 1.
  const long x = ClampUpperWins(left, 0, w - 1);
  const long y = ClampUpperWins(top, 0, h - 1);
  const long r = ClampUpperWins(right, x + 1, w);
  const long b = ClampUpperWins(bottom, y + 1, h);
  return {static_cast<int>(x), static_cast<int>(y), static_cast<int>(std::max(r - x, 1L)),
          static_cast<int>(std::max(b - y, 1L))};
}

}  // namespace orvane::lens_detail
