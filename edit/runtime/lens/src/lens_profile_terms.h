#pragma once

// Pure steps of the profile resolution: range scores, projection names, and the rescaling of
// lensfun's calibration terms into the focal-length normalisation the kernels use.
#include <string_view>

#include "lensfun_compat.h"

namespace orvane::lens_detail {

// The single-precision diagonal of the 35 mm frame, hypot(36, 24).
inline constexpr float kFrameDiagonal35 = 43.26661682128906f;

bool IsFinitePositive(float value);

// 0 unless value, low and high are finite and positive; then 1 inside [low - tol, high + tol],
// else -1.
int RangeMatchScore(float value, float low, float high, float tolerance);

// Projection code of a name ("rectilinear", "fisheye-equisolid", "Stereographic", ...); 0 for
// anything unknown.
int ParseProjectionName(std::string_view text);

// lensfun lens type of a projection code: 1 to 8 keep their value, anything else is 0.
int ToLensfunLensType(int code);

// Half the short side of a calibration frame in millimetres, or 0 when its attributes are unusable.
float CalibrationHalfShortSide(const lensfun_compat::CalibAttributes& attributes);

void RescaleDistortionTerms(lensfun_compat::DistortionCalib& distortion, float effective_focal);
void RescaleTcaTerms(lensfun_compat::TcaCalib& tca, float effective_focal);
// The vignetting radius is measured in half-diagonals of the calibration frame; `crop` is the
// fallback when the calibration does not name its own crop factor.
void RescaleVignettingTerms(lensfun_compat::VignettingCalib& vignetting, float effective_focal, float crop);

}  // namespace orvane::lens_detail
