/*
 * Adapts the C interface of lensfun 0.3.3 to the functions and plain structs the resolver works
 * with. Database calls run one at a time under a shared lock, while the interpolation calls take
 * no lock and fill their output only when lensfun has data, returning 1, else 0. A Modifier merely
 * records settings; lf_modifier_get_auto_scale builds the real lensfun modifier from them, reads
 * the scale and destroys it, so corrections must be enabled before that call.
 */
#include "lensfun_compat.h"

#include <cmath>
#include <mutex>

namespace orvane::lensfun_compat {
namespace {

// Serialises the lensfun calls that reach setlocale or lensfun's shared state.
std::mutex& LensfunLock() {
  // The mutex is not recursive: a wrapper that holds it must not call another wrapper that locks.
  static std::mutex lock;
  return lock;
}

// In 0.3.3 these belong to the lens, not to a calibration entry, so distortion, TCA and vignetting
// all report the same frame.
CalibAttributes AttributesOf(const lfLens* lens) { return {lens->CropFactor, lens->AspectRatio}; }

}  // namespace

// The caller owns the database and releases it with lf_db_destroy.
lfDatabase* lf_db_create() {
  std::lock_guard<std::mutex> lock(LensfunLock());
  return ::lf_db_new();
}

int lf_db_load_data(lfDatabase* db, const char* context, const char* data, std::size_t size) {
  std::lock_guard<std::mutex> lock(LensfunLock());
  // The kind of error is dropped; callers learn only that the data was rejected.
  return ::lf_db_load_data(db, context, data, size) == LF_NO_ERROR ? 0 : 1;
}

// Cameras and lenses found in the database belong to it, so their pointers end with it.
void lf_db_destroy(lfDatabase* db) {
  std::lock_guard<std::mutex> lock(LensfunLock());
  ::lf_db_destroy(db);
}

const lfCamera** lf_db_find_cameras(const lfDatabase* db, const char* maker, const char* model) {
  std::lock_guard<std::mutex> lock(LensfunLock());
  return ::lf_db_find_cameras(db, maker, model);
}

const lfLens** lf_db_find_lenses(const lfDatabase* db, const lfCamera* camera, const char* maker, const char* model,
                                 int search_flags) {
  std::lock_guard<std::mutex> lock(LensfunLock());
  return ::lf_db_find_lenses_hd(db, camera, maker, model, search_flags);
}

// Frees only the array a search returned; the entries it lists stay with the database.
void lf_free(void* list) { ::lf_free(list); }

// The crop is ignored, because 0.3.3 interpolates by focal length alone.
int lf_lens_interpolate_distortion(const lfLens* lens, float /*crop*/, float focal, DistortionCalib* out) {
  lfLensCalibDistortion calib{};
  if (!::lf_lens_interpolate_distortion(lens, focal, &calib)) {
    return 0;
  }
  // Stored as an int, the form in which RescaleDistortionTerms compares it with the LF_DIST_MODEL
  // constants.
  out->Model = static_cast<int>(calib.Model);
  for (int i = 0; i < 3; ++i) {
    out->Terms[i] = calib.Terms[i];
  }
  // 0.3.3 keeps the real focal length in its own table; without one it is the nominal one.
  lfLensCalibRealFocal real{};
  out->RealFocal = ::lf_lens_interpolate_real_focal(lens, focal, &real) ? real.RealFocal : focal;
  out->CalibAttr = AttributesOf(lens);
  return 1;
}

int lf_lens_interpolate_tca(const lfLens* lens, float /*crop*/, float focal, TcaCalib* out) {
  lfLensCalibTCA calib{};
  if (!::lf_lens_interpolate_tca(lens, focal, &calib)) {
    return 0;
  }
  out->Model = static_cast<int>(calib.Model);
  for (int i = 0; i < 6; ++i) {
    out->Terms[i] = calib.Terms[i];
  }
  out->CalibAttr = AttributesOf(lens);
  return 1;
}

int lf_lens_interpolate_vignetting(const lfLens* lens, float /*crop*/, float focal, float aperture, float distance,
                                   VignettingCalib* out) {
  lfLensCalibVignetting calib{};
  // Unlike the other calibrations, this one also depends on the aperture and the distance.
  if (!::lf_lens_interpolate_vignetting(lens, focal, aperture, distance, &calib)) {
    return 0;
  }
  out->Model = static_cast<int>(calib.Model);
  for (int i = 0; i < 3; ++i) {
    out->Terms[i] = calib.Terms[i];
  }
  out->CalibAttr = AttributesOf(lens);
  return 1;
}

int lf_lens_interpolate_crop(const lfLens* lens, float /*crop*/, float focal, CropCalib* out) {
  lfLensCalibCrop calib{};
  if (!::lf_lens_interpolate_crop(lens, focal, &calib)) {
    return 0;
  }
  // No frame attributes are passed on: the bounds are fractions of the frame and need no
  // rescaling.
  out->CropMode = static_cast<int>(calib.CropMode);
  for (int i = 0; i < 4; ++i) {
    out->Crop[i] = calib.Crop[i];
  }
  return 1;
}

// 0.3.3 takes every correction at once in its initialisation, so the enabled ones are collected
// and the modifier is initialised when the scale is read.
struct Modifier {
  const lfLens* lens = nullptr;
  float focal = 0.0f;
  float crop = 0.0f;
  int width = 0;
  int height = 0;
  bool reverse = false;
  int flags = 0;
  int target_lens_type = 0;
};

Modifier* lf_modifier_create(const lfLens* lens, float focal, float crop, int width, int height, bool reverse) {
  if (lens == nullptr) {
    return nullptr;
  }
  // The target starts as the lens's own type, so the geometry stays as it is unless a projection
  // is enabled. The caller frees the result with lf_modifier_destroy.
  return new Modifier{lens, focal, crop, width, height, reverse, 0, static_cast<int>(lens->Type)};
}

void lf_modifier_enable_distortion_correction(Modifier* modifier) { modifier->flags |= LF_MODIFY_DISTORTION; }

void lf_modifier_enable_tca_correction(Modifier* modifier) { modifier->flags |= LF_MODIFY_TCA; }

void lf_modifier_enable_projection_transform(Modifier* modifier, int target_lens_type) {
  modifier->flags |= LF_MODIFY_GEOMETRY;
  modifier->target_lens_type = target_lens_type;
}

// The constant term d of the distortion polynomial, as the rescaling of the terms computes it.
// PTLens terms 0.01, -0.03 and 0.01 give 1.01; POLY5 has a constant of 1 and takes the default.
float DistortionCentreFactor(int model, const float* terms) {
  switch (model) {
    case LF_DIST_MODEL_POLY3: return 1.0f - terms[0];
    case LF_DIST_MODEL_PTLENS: return 1.0f - terms[0] - terms[1] - terms[2];
    default: return 1.0f;
  }
}

float lf_modifier_get_auto_scale(Modifier* modifier, bool reverse) {
  lfModifier* lf = ::lf_modifier_new(modifier->lens, modifier->crop, modifier->width, modifier->height);
  if (lf == nullptr) {
    // Zero is no valid scale; ComputeAutoScale replaces it with 1.
    return 0.0f;
  }
  {
    // Only the initialisation needs the lock. The fixed aperture and distance passed to it have no
    // effect, since vignetting is never among the flags.
    std::lock_guard<std::mutex> lock(LensfunLock());
    ::lf_modifier_initialize(lf, modifier->lens, LF_PF_F32, modifier->focal, 0.0f, 1000.0f, 1.0f,
                             static_cast<lfLensType>(modifier->target_lens_type), modifier->flags, modifier->reverse);
  }
  float scale = ::lf_modifier_get_auto_scale(lf, reverse);
  ::lf_modifier_destroy(lf);

  // 0.3.3 maps an output point u to d * u * (1 + k u^2) where the resolver's terms give
  // u * (1 + k' u^2) with the d folded in: its mapping at scale S equals ours at S / d.
  if ((modifier->flags & LF_MODIFY_DISTORTION) != 0) {
    lfLensCalibDistortion calib{};
    // Interpolated again at the same focal length to obtain the terms that d comes from.
    if (::lf_lens_interpolate_distortion(modifier->lens, modifier->focal, &calib)) {
      const float d = DistortionCentreFactor(static_cast<int>(calib.Model), calib.Terms);
      // With d near zero or not finite the quotient would be useless, so the scale stays as
      // lensfun gave it.
      if (std::isfinite(d) && std::fabs(d) > 1e-7f) {
        // A POLY3 term of -0.02 gives d = 1.02, so a lensfun scale of 1.02 becomes 1.
        scale /= d;
      }
    }
  }
  return scale;
}

void lf_modifier_destroy(Modifier* modifier) { delete modifier; }

}  // namespace orvane::lensfun_compat
