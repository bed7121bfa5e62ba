/*
 * Scores ranges, maps projection names to codes, and rescales calibration terms in place. Each
 * Rescale function divides the effective focal length by a length of the calibration frame, half
 * the short side for distortion and TCA, half the diagonal for vignetting, and multiplies a term
 * of radius power n by that ratio to the n. A calibration must be rescaled once only, since a
 * second call would scale it again; unusable input leaves the terms as they were.
 */
#include "lens_profile_terms.h"

#include <cmath>
#include <string>

namespace orvane::lens_detail {

bool IsFinitePositive(float value) { return std::isfinite(value) && value > 0.0f; }

// The tolerance widens both ends: for 24 to 70 with 0.2, 70.1 scores 1 and 71 scores -1. An
// unknown range gives 0, so it ranks below a match but above a mismatch.
int RangeMatchScore(float value, float low, float high, float tolerance) {
  if (!IsFinitePositive(value) || !IsFinitePositive(low) || !IsFinitePositive(high)) {
    return 0;
  }
  return (low - tolerance <= value && value <= high + tolerance) ? 1 : -1;
}

int ParseProjectionName(std::string_view text) {
  std::string name(text);
  // Only ASCII letters are folded, independent of the locale: "Fisheye-Equisolid" becomes
  // "fisheye_equisolid", code 7.
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (c == '-' || c == ' ') {
      c = '_';
    }
  }
  struct Entry {
    const char* name;
    int code;
  };
  static constexpr Entry kNames[] = {
      {"rectilinear", 1},
      {"fisheye", 2},
      {"panoramic", 3},
      {"equirectangular", 4},
      {"fisheye_orthographic", 5},
      {"orthographic", 5},
      {"fisheye_stereographic", 6},
      {"stereographic", 6},
      {"fisheye_equisolid", 7},
      {"equisolid", 7},
      {"fisheye_thoby", 8},
      {"thoby", 8},
  };
  for (const Entry& entry : kNames) {
    if (name == entry.name) {
      return entry.code;
    }
  }
  return 0;
}

int ToLensfunLensType(int code) { return (code >= 1 && code <= 8) ? code : 0; }

float CalibrationHalfShortSide(const lensfun_compat::CalibAttributes& attributes) {
  if (!IsFinitePositive(attributes.CropFactor) || !IsFinitePositive(attributes.AspectRatio)) {
    return 0.0f;
  }
  // Crop 1 and aspect 1.5 give 43.267 / 1.803 / 2, about 12 mm.
  return kFrameDiagonal35 / attributes.CropFactor / std::hypot(attributes.AspectRatio, 1.0f) * 0.5f;
}

void RescaleDistortionTerms(lensfun_compat::DistortionCalib& distortion, float effective_focal) {
  if (!IsFinitePositive(effective_focal)) {
    return;
  }
  const float c = CalibrationHalfShortSide(distortion.CalibAttr);
  if (!IsFinitePositive(c)) {
    return;
  }
  // A radius in focal lengths times s is the same radius in half short sides; 50 mm over 12 mm
  // gives about 4.17.
  const float s = effective_focal / c;
  float* k = distortion.Terms;
  switch (distortion.Model) {
    case LF_DIST_MODEL_POLY3: {
      // The model is r * (d + k r^2). Putting r = u / d makes the leading factor 1 and the cubic
      // term k / d^3, hence the cube below.
      const float d = 1.0f - k[0];
      if (std::fabs(d) > 1e-7f) {
        k[0] = s * s / (d * d * d) * k[0];
      }
      break;
    }
    case LF_DIST_MODEL_POLY5:
      // This model already has a leading factor of 1, so only the unit changes.
      k[0] *= s * s;
      k[1] *= s * s * s * s;
      break;
    case LF_DIST_MODEL_PTLENS: {
      // Taken before any term changes, as all three updates need the original sum.
      const float d = 1.0f - k[0] - k[1] - k[2];
      if (std::fabs(d) > 1e-7f) {
        k[0] = s * s * s / (d * d * d * d) * k[0];
        k[1] = s * s / (d * d * d) * k[1];
        k[2] = s / (d * d) * k[2];
      }
      break;
    }
    default: break;
  }
}

void RescaleTcaTerms(lensfun_compat::TcaCalib& tca, float effective_focal) {
  if (!IsFinitePositive(effective_focal)) {
    return;
  }
  const float c = CalibrationHalfShortSide(tca.CalibAttr);
  if (!IsFinitePositive(c) || tca.Model != LF_TCA_MODEL_POLY3) {
    return;
  }
  const float o = effective_focal / c;
  // Terms 0 and 1 are plain magnifications without a radius, so they keep their values.
  tca.Terms[2] *= o;
  tca.Terms[3] *= o;
  tca.Terms[4] *= o * o;
  tca.Terms[5] *= o * o;
}

void RescaleVignettingTerms(lensfun_compat::VignettingCalib& vignetting, float effective_focal, float crop) {
  const float calibration_crop =
      IsFinitePositive(vignetting.CalibAttr.CropFactor) ? vignetting.CalibAttr.CropFactor : crop;
  if (vignetting.Model != LF_VIGNETTING_MODEL_PA || !IsFinitePositive(effective_focal) ||
      !IsFinitePositive(calibration_crop)) {
    return;
  }
  // For crop 1 this is about 21.63 mm, so 50 mm gives s of about 5.34.
  const float v = kFrameDiagonal35 / calibration_crop * 0.5f;
  if (!IsFinitePositive(v)) {
    return;
  }
  const float s = (effective_focal / v) * (effective_focal / v);
  vignetting.Terms[0] *= s;
  vignetting.Terms[1] *= s * s;
  vignetting.Terms[2] *= s * s * s;
}

}  // namespace orvane::lens_detail
