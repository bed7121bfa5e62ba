/*
 * Turns a shot's camera and lens data plus the correction settings into one parameter record. The
 * lens is looked up in the database, its calibrations are interpolated and range-checked, and a
 * correction is switched on only where it is both asked for and usable. The scale is resolved
 * after those switches because it depends on them. Values that depend on the pixel size are bound
 * last, and that step can still clear the switches. Resolve runs the whole path on one database
 * handle; ResolveProfile and BindImageExtent offer its two halves.
 */
#include "orvane/lens/lens_calibration_resolver.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "lens_database_cache.h"
#include "lens_database_path.h"
#include "lens_lookup.h"
#include "lens_profile_terms.h"
#include "lens_record_range.h"
#include "lensfun_compat.h"

namespace orvane {
namespace {

using namespace lens_detail;

// Calibrations interpolated at the shot's settings, already rescaled to focal-length units.
struct InterpolatedCalibrations {
  float effective_focal = 0.0f;
  // The lens centre and the frame's normalisation are in range; without them no correction
  // that works in normalised coordinates (all but the crop) is calibrated.
  bool frame_ok = false;
  bool distortion_ok = false;
  lensfun_compat::DistortionCalib distortion;
  bool tca_ok = false;
  lensfun_compat::TcaCalib tca;
  bool vignetting_ok = false;
  lensfun_compat::VignettingCalib vignetting;
  bool crop_ok = false;
  lensfun_compat::CropCalib crop;
};

template <std::size_t N>
bool AllFinite(const float (&terms)[N]) {
  return std::all_of(std::begin(terms), std::end(terms), [](float term) { return std::isfinite(term); });
}

// A database can hold any number, "nan" and "inf" included. A calibration with a term that is not
// finite (as read, or once rescaled) would turn every pixel into NaN, so it counts as one whose
// interpolation failed: not calibrated, terms zero.
template <class Calib>
void DropUnlessFinite(bool& ok, Calib& calib) {
  if (ok && !AllFinite(calib.Terms)) {
    ok = false;
    calib = Calib{};
  }
}

// Distortion comes first because its RealFocal decides the effective focal length that the TCA and
// vignetting rescaling and the frame check then use. The frame check comes last and can undo all
// but the crop.
InterpolatedCalibrations Interpolate(const lfLens* lens, const LensInputMeta& meta, float crop) {
  InterpolatedCalibrations c;
  const float focal = meta.focal_length_mm;

  c.distortion_ok = lensfun_compat::lf_lens_interpolate_distortion(lens, crop, focal, &c.distortion) != 0;
  DropUnlessFinite(c.distortion_ok, c.distortion);
  // A RealFocal that is zero, negative or not finite counts as absent, not as a mismatch: the
  // terms are kept and the shot's focal length stands in below.
  if (c.distortion_ok && IsFinitePositive(c.distortion.RealFocal) && !RealFocalInRange(c.distortion.RealFocal, focal)) {
    // Terms measured at a focal length this far from the shot's belong to another lens.
    c.distortion_ok = false;
    c.distortion = lensfun_compat::DistortionCalib{};
  }
  // For a 50 mm shot with an accepted RealFocal of 48.5 this gives 48.5; without one it gives 50.
  // The value stays even if the rescaled distortion terms are dropped next, so TCA and vignetting
  // still use 48.5.
  c.effective_focal = (c.distortion_ok && IsFinitePositive(c.distortion.RealFocal)) ? c.distortion.RealFocal : focal;
  if (c.distortion_ok) {
    RescaleDistortionTerms(c.distortion, c.effective_focal);
    DropUnlessFinite(c.distortion_ok, c.distortion);
  }

  c.tca_ok = lensfun_compat::lf_lens_interpolate_tca(lens, crop, focal, &c.tca) != 0;
  if (c.tca_ok) {
    RescaleTcaTerms(c.tca, c.effective_focal);
  }
  DropUnlessFinite(c.tca_ok, c.tca);

  // An unknown aperture becomes 0 and rules vignetting out, while an unknown focus distance is
  // replaced by 1000 and the lookup can still run.
  const float aperture = IsFinitePositive(meta.aperture) ? meta.aperture : 0.0f;
  const float distance = IsFinitePositive(meta.focus_distance) ? meta.focus_distance : 1000.0f;
  if (IsFinitePositive(aperture)) {
    c.vignetting_ok =
        lensfun_compat::lf_lens_interpolate_vignetting(lens, crop, focal, aperture, distance, &c.vignetting) != 0;
  }
  if (c.vignetting_ok) {
    RescaleVignettingTerms(c.vignetting, c.effective_focal, crop);
  }
  DropUnlessFinite(c.vignetting_ok, c.vignetting);

  c.crop_ok = lensfun_compat::lf_lens_interpolate_crop(lens, crop, focal, &c.crop) != 0 &&
              (c.crop.CropMode == LF_CROP_RECTANGLE || c.crop.CropMode == LF_CROP_CIRCLE);
  // The bounds are cleared along with the flag because FillRecord copies them without looking at
  // crop_ok.
  if (!c.crop_ok || !CropBoundsInRange(c.crop.CropMode, c.crop.Crop)) {
    c.crop_ok = false;
    c.crop = lensfun_compat::CropCalib{};
  }

  c.frame_ok = LensCentreInRange(lens->CenterX, lens->CenterY) && NormalisationInRange(crop, c.effective_focal);
  if (!c.frame_ok) {
    // Flags and terms go together: FillRecord copies the terms whether or not a flag is set, so
    // clearing just the flags would leave unusable numbers in the record.
    c.distortion_ok = c.tca_ok = c.vignetting_ok = false;
    c.distortion = lensfun_compat::DistortionCalib{};
    c.tca = lensfun_compat::TcaCalib{};
    c.vignetting = lensfun_compat::VignettingCalib{};
  }
  return c;
}

template <std::size_t N>
void CopyTerms(float (&to)[N], const float* from) {
  for (std::size_t i = 0; i < N; ++i) {
    to[i] = from[i];
  }
}

// Starts from the default record and leaves two things open: the final scale, which ResolveScale
// computes from the switches set here, and the image-size fields, which BindImageExtentIn fills
// in.
LensCalibGpuParams FillRecord(const lfLens* lens, const InterpolatedCalibrations& c, const LensInputMeta& meta,
                              const LensCorrectionSettings& settings, float crop, bool dng_geometry_wins) {
  LensCalibGpuParams p = DefaultLensCalibGpuParams();
  p.crop_factor = crop;
  p.focal_mm = meta.focal_length_mm;
  p.effective_focal_mm = c.effective_focal;
  p.lens_center_x = c.frame_ok ? lens->CenterX : 0.0f;
  p.lens_center_y = c.frame_ok ? lens->CenterY : 0.0f;
  p.source_projection = ToLensfunLensType(static_cast<int>(lens->Type));
  p.target_projection = settings.apply_projection ? ParseProjectionName(settings.target_projection) : 0;

  // Model numbers outside 1 to 3 become 0, which also keeps apply_distortion off: a calibration
  // with model 4 has its terms copied but is not applied.
  const int distortion_model = c.distortion_ok ? c.distortion.Model : 0;
  p.distortion_model = (distortion_model >= 1 && distortion_model <= 3) ? distortion_model : 0;
  CopyTerms(p.distortion_terms, c.distortion.Terms);
  const int tca_model = c.tca_ok ? c.tca.Model : 0;
  p.tca_model = (tca_model == 1 || tca_model == 2) ? tca_model : 0;
  CopyTerms(p.tca_terms, c.tca.Terms);
  const bool vignetting_pa = c.vignetting_ok && c.vignetting.Model == LF_VIGNETTING_MODEL_PA;
  p.vignetting_model = vignetting_pa ? 1 : 0;
  CopyTerms(p.vignetting_terms, c.vignetting.Terms);
  p.crop_mode = c.crop_ok ? c.crop.CropMode : 0;
  CopyTerms(p.crop_bounds, c.crop.Crop);

  // When dng_geometry_wins is set, distortion, TCA, projection and crop all stay off, so
  // vignetting is the one correction that can still apply.
  const bool geometry = !dng_geometry_wins;
  p.apply_vignetting = settings.apply_vignetting && vignetting_pa;
  p.apply_distortion = geometry && settings.apply_distortion && p.distortion_model != 0;
  p.apply_tca = geometry && settings.apply_tca && p.tca_model != 0;
  p.apply_projection = geometry && c.frame_ok && settings.apply_projection && p.target_projection != 0 &&
                       p.target_projection != p.source_projection;
  p.apply_crop = geometry && settings.apply_crop && c.crop_ok;
  // PlanLensCorrection warps on this flag without looking at apply_crop, so it has to be off
  // whenever the crop is.
  p.circle_crop = p.apply_crop && p.crop_mode == LF_CROP_CIRCLE;
  p.manual_scale_enabled = settings.manual_scale;
  p.auto_scale_enabled = settings.auto_scale && !settings.manual_scale;
  p.manual_scale = settings.scale;

  // The switches were assigned from conditions, so each adds 0 or 1. Vignetting plus distortion
  // gives 2 and sets neither flag below; distortion alone gives 1 and sets distortion_only.
  const int applied = p.apply_vignetting + p.apply_distortion + p.apply_tca + p.apply_projection + p.apply_crop;
  p.distortion_only = applied == 1 && p.apply_distortion;
  p.vignetting_only = applied == 1 && p.apply_vignetting;
  p.reserved_flag = settings.reserved_flag;
  return p;
}

// The provisional automatic scale is taken on a square frame; BindImageExtent redoes it for the
// real size.
constexpr int kProvisionalFrame = 4096;

// Needs the record after FillRecord, since the automatic scale depends on the corrections that
// really apply, not on those asked for. A manual scale that is zero, negative or not finite is
// passed over for the automatic one if enabled, otherwise for 1.
float ResolveScale(const lfLens* lens, const LensCalibGpuParams& p, const LensInputMeta& meta,
                   const LensCorrectionSettings& settings, float crop) {
  float scale = 1.0f;
  if (settings.manual_scale && IsFinitePositive(settings.scale)) {
    scale = settings.scale;
  } else if (settings.auto_scale) {
    scale = ComputeAutoScale(lens, meta.focal_length_mm, crop, kProvisionalFrame, kProvisionalFrame,
                             p.apply_distortion != 0, p.apply_tca != 0, p.apply_projection != 0,
                             ToLensfunLensType(p.target_projection));
  }
  return IsFinitePositive(scale) ? scale : 1.0f;
}

// Runs before the image size is bound, so with automatic scaling the resolved_scale printed is the
// provisional one and may differ from the scale finally used.
void PrintResolution(const LensProfileResolution& r, float crop, bool dng_geometry_wins) {
  const LensCalibGpuParams& p = r.params;
  std::cout << "LensCalibrationResolver: lens=\"" << r.input.lens_model << "\" profile=\"" << r.profile_maker << " / "
            << r.profile_model << "\" focal=" << r.input.focal_length_mm << " crop_factor=" << crop
            << " apply_vignetting=" << p.apply_vignetting << " apply_distortion=" << p.apply_distortion
            << " apply_tca=" << p.apply_tca << " apply_projection=" << p.apply_projection
            << " apply_crop=" << p.apply_crop << " dng_geometry_wins=" << (dng_geometry_wins ? 1 : 0)
            << " crop_mode=" << p.crop_mode << " resolved_scale=" << p.scale << " crop_bounds=[" << p.crop_bounds[0]
            << ", " << p.crop_bounds[1] << ", " << p.crop_bounds[2] << ", " << p.crop_bounds[3] << "]" << std::endl;
}

const char* TextOrEmpty(const char* text) { return text != nullptr ? text : ""; }

// ResolveProfile on the database `db` found for the settings' path (null when none loaded).
LensProfileResolution ResolveProfileIn(const LensDatabase& db, const LensInputMeta& meta,
                                       const LensCorrectionSettings& settings, bool dng_geometry_wins) {
  // Status 3 means no database, 4 no matching lens, 1 a profile whose corrections are all off, and
  // 0 that at least one applies. Only with 0 or 1 are the record and the profile names filled in.
  LensProfileResolution resolution;
  if (!db) {
    resolution.status = 3;
    return resolution;
  }
  const lfCamera* camera = FindCamera(db.get(), meta);
  const lfLens* lens = PickBestLens(db, camera, meta);
  if (lens == nullptr) {
    resolution.status = 4;
    return resolution;
  }
  const float crop = LookupCropFactor(camera, meta);
  const InterpolatedCalibrations calibrations = Interpolate(lens, meta, crop);
  resolution.params = FillRecord(lens, calibrations, meta, settings, crop, dng_geometry_wins);
  resolution.params.scale = ResolveScale(lens, resolution.params, meta, settings, crop);

  resolution.input = meta;
  resolution.profile_maker = TextOrEmpty(lens->Maker);
  resolution.profile_model = TextOrEmpty(lens->Model);
  PrintResolution(resolution, crop, dng_geometry_wins);

  const LensCalibGpuParams& p = resolution.params;
  const bool any = p.apply_vignetting || p.apply_distortion || p.apply_tca || p.apply_projection || p.apply_crop;
  resolution.status = any ? 0 : 1;
  return resolution;
}

// A lookup needs a lens name and a usable focal length. A focal length of 0 or NaN fails, and the
// callers then return without touching the database cache.
bool NeedsProfile(const LensInputMeta& meta) {
  return !meta.lens_model.empty() && IsFinitePositive(meta.focal_length_mm);
}

// BindImageExtent with the database already looked up for its path.
void BindImageExtentIn(const LensDatabase& db, const LensInputMeta& meta, LensCalibGpuParams& params, int width,
                       int height) {
  params.image_width = params.crop_reference_width = width;
  params.image_height = params.crop_reference_height = height;

  // The lens is searched for again to redo the automatic scale at the real size. Without a
  // database or a match, the scale already in the record stays.
  if (db && params.auto_scale_enabled && !params.manual_scale_enabled) {
    const lfLens* lens = PickBestLens(db, FindCamera(db.get(), meta), meta);
    if (lens != nullptr) {
      params.scale = ComputeAutoScale(lens, meta.focal_length_mm, params.crop_factor, width, height,
                                      params.apply_distortion != 0, params.apply_tca != 0, params.apply_projection != 0,
                                      ToLensfunLensType(params.target_projection));
    }
  }
  // These are the largest pixel indices, floored at 1 so that a one-pixel side does not give a
  // zero extent.
  const double w1 = width >= 2 ? width - 1.0 : 1.0;
  const double h1 = height >= 2 ? height - 1.0 : 1.0;
  const double crop = IsFinitePositive(params.crop_factor) ? params.crop_factor : 1.0;
  const double fe = IsFinitePositive(params.effective_focal_mm) ? params.effective_focal_mm : 1.0;
  // Multiplying by this factor takes pixels to focal-length units. Adding 1 turns the indices back
  // into sizes: for a 4000 x 3000 image the hypot is 5000.
  const double norm = static_cast<double>(kFrameDiagonal35) / crop / std::hypot(w1 + 1.0, h1 + 1.0) / fe;
  params.norm_scale = static_cast<float>(norm);
  params.inv_norm_scale = std::fabs(norm) > 1e-7 ? static_cast<float>(1.0 / norm) : 1.0f;
  // Lens centre offsets are measured in halves of the shorter side. On a 4001 x 3001 image half is
  // 1500, so a lens_center_x of 0.1 gives 150 + 2000 = 2150 pixels, which norm then scales.
  const double half = std::min(w1, h1) * 0.5;
  params.center_x = static_cast<float>((params.lens_center_x * half + w1 * 0.5) * norm);
  params.center_y = static_cast<float>((params.lens_center_y * half + h1 * 0.5) * norm);

  // Comes last because it judges the values just computed.
  if (!BoundRecordInRange(params)) {
    // A record that would turn the image into NaN or black applies nothing.
    params.apply_vignetting = params.apply_distortion = params.apply_tca = params.apply_projection = 0;
    params.apply_crop = params.circle_crop = 0;
    params.distortion_only = params.vignetting_only = 0;
  }
}

}  // namespace

LensProfileResolution LensCalibrationResolver::ResolveProfile(const LensInputMeta& meta,
                                                              const LensCorrectionSettings& settings,
                                                              bool dng_geometry_wins) {
  if (!NeedsProfile(meta)) {
    return {};  // status 2
  }
  // Held for the whole resolution: the cache may be replaced meanwhile by another thread.
  return ResolveProfileIn(CachedLensDatabase(settings.database_path), meta, settings, dng_geometry_wins);
}

void LensCalibrationResolver::BindImageExtent(const LensInputMeta& meta, const std::filesystem::path& database_path,
                                              LensCalibGpuParams& params, int width, int height) {
  // Without automatic scaling the size can be bound from the record alone, so the database is
  // neither looked up nor loaded.
  const bool rescales = params.auto_scale_enabled && !params.manual_scale_enabled;
  BindImageExtentIn(rescales ? CachedLensDatabase(database_path) : nullptr, meta, params, width, height);
}

// Returns a record only if at least one correction is still on after binding to the extent; a
// missing database or lens gives no value, not an error. An empty image throws, but only with
// correction enabled.
std::optional<LensCalibGpuParams> LensCalibrationResolver::Resolve(const DevelopPayload& payload,
                                                                   const RawRuntimeColorContext& color, Extent2D extent,
                                                                   bool dng_geometry_wins) {
  if (!payload.lens_correction_enabled) {
    return std::nullopt;
  }
  if (extent.width == 0 || extent.height == 0) {
    throw std::runtime_error("LensCalibrationResolver: cannot resolve an empty Develop image");
  }
  LensInputMeta meta;
  meta.camera_maker = color.camera_maker;
  meta.camera_model = color.camera_model;
  // Maker and model are overridden separately: giving just a model keeps the maker that came with
  // the image.
  meta.lens_maker = payload.lens_maker_override.empty() ? color.lens_maker : payload.lens_maker_override;
  meta.lens_model = payload.lens_model_override.empty() ? color.lens_model : payload.lens_model_override;
  meta.focal_length_mm = color.focal_length_mm;
  meta.aperture = color.aperture;
  meta.focus_distance = color.focus_distance;
  meta.reserved = color.reserved;
  meta.crop_factor = color.crop_factor;

  LensCorrectionSettings settings;
  settings.database_path = std::filesystem::path(payload.lens_database_path);
  settings.apply_vignetting = payload.lens_apply_vignetting;
  settings.apply_distortion = payload.lens_apply_distortion;
  settings.apply_tca = payload.lens_apply_tca;
  settings.apply_crop = payload.lens_apply_crop;
  settings.auto_scale = payload.lens_auto_scale;
  settings.manual_scale = payload.lens_manual_scale_enabled;
  settings.scale = payload.lens_manual_scale;
  settings.apply_projection = payload.lens_apply_projection;
  settings.target_projection = payload.lens_target_projection;

  if (!NeedsProfile(meta)) {
    return std::nullopt;
  }
  // One lookup for the profile and its binding: the directory is read once, and both use the
  // same database even when another thread switches directories meanwhile.
  const LensDatabase db = CachedLensDatabase(settings.database_path);
  LensProfileResolution resolution = ResolveProfileIn(db, meta, settings, dng_geometry_wins);
  if (resolution.status != 0) {
    return std::nullopt;
  }
  LensCalibGpuParams params = resolution.params;
  BindImageExtentIn(db, resolution.input, params, extent.width, extent.height);
  if (!params.apply_vignetting && !params.apply_distortion && !params.apply_tca && !params.apply_projection &&
      !params.apply_crop) {
    return std::nullopt;  // nothing usable at this image size
  }
  return params;
}

// The qualification is required: unqualified, the name would find this member and recurse without
// end.
std::filesystem::path LensCalibrationResolver::DefaultDatabasePath() { return lens_detail::DefaultDatabasePath(); }

}  // namespace orvane
