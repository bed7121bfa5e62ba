/*
 * Stateless checks that decide whether a record's numbers are usable, first for the inputs and
 * then for the record bound to an image size. Each one rejects NaN and infinity, and the quotients
 * are formed in double so that extreme float inputs do not overflow before they are compared.
 */
#include "lens_record_range.h"

#include <cmath>

#include "lens_profile_terms.h"

namespace orvane::lens_detail {
namespace {

constexpr double kMaxRealFocalRatio = 4.0;
// A 180-degree rectilinear view would need an infinite half-diagonal; fisheyes on the smallest
// sensors stay below 10.
constexpr double kMaxHalfDiagonal = 64.0;
constexpr double kMinHalfDiagonal = 1e-6;

// Both limits are inclusive.
bool Within(double value, double low, double high) { return std::isfinite(value) && value >= low && value <= high; }

}  // namespace

bool LensCentreInRange(float center_x, float center_y) {
  // The unit is the half short side on both axes, so in a 3:2 frame the long edge lies at 1.5 and
  // a centre beyond 1 is still refused.
  return Within(center_x, -1.0, 1.0) && Within(center_y, -1.0, 1.0);
}

bool RealFocalInRange(float real_focal, float focal) {
  if (!IsFinitePositive(real_focal) || !IsFinitePositive(focal)) {
    return false;
  }
  const double ratio = static_cast<double>(real_focal) / focal;
  // At 50 mm this accepts 12.5 to 200 mm.
  return Within(ratio, 1.0 / kMaxRealFocalRatio, kMaxRealFocalRatio);
}

bool NormalisationInRange(float crop, float effective_focal) {
  if (!IsFinitePositive(crop) || !IsFinitePositive(effective_focal)) {
    return false;
  }
  // Crop 1.5 at 10 mm gives 21.63 / 1.5 / 10, about 1.44.
  const double half_diagonal = static_cast<double>(kFrameDiagonal35) * 0.5 / crop / effective_focal;
  return Within(half_diagonal, kMinHalfDiagonal, kMaxHalfDiagonal);
}

bool CropBoundsInRange(int crop_mode, const float (&bounds)[4]) {
  // Any mode but the rectangle gets the wider range: -0.2 to 1.2 passes for a circle only.
  const double low = crop_mode == ORVANE_LENS_CROP_RECTANGLE ? 0.0 : -1.0;
  const double high = crop_mode == ORVANE_LENS_CROP_RECTANGLE ? 1.0 : 2.0;
  for (float bound : bounds) {
    if (!Within(bound, low, high)) {
      return false;
    }
  }
  // Strict order also refuses a crop of zero width or height.
  return bounds[0] < bounds[1] && bounds[2] < bounds[3];
}

bool BoundRecordInRange(const LensCalibGpuParams& params) {
  return std::isfinite(params.norm_scale) && params.norm_scale > 0.0f && std::isfinite(params.inv_norm_scale) &&
         std::isfinite(params.center_x) && std::isfinite(params.center_y) && std::isfinite(params.scale) &&
         params.scale > 0.0f;
}

}  // namespace orvane::lens_detail
