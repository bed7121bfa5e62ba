/*
 * Prepares one fixed camera, lens and shot twice: as resolved correction parameters and as two
 * lensfun modifiers, all for the same image size. The constructor resolves the parameters first,
 * then looks up the same lens in its own database and builds the modifiers from it. Missing lens
 * data ends construction with an exception.
 */
#include "lens_bench_fixture.h"

#include <iostream>
#include <stdexcept>
#include <string>

#include "orvane/lens/lens_calibration_resolver.h"

namespace orvane::lens_bench {
namespace {

constexpr const char* kDatabase = "/usr/share/lensfun/version_1";
constexpr const char* kCamera = "Canon EOS 600D";
constexpr const char* kLens = "Canon EF-S 18-55mm f/3.5-5.6 IS II";
constexpr float kFocal = 18.0f;
constexpr float kAperture = 5.0f;

}  // namespace

LensBenchFixture::LensBenchFixture(int width, int height) {
  LensInputMeta meta;
  meta.camera_maker = "Canon";
  meta.camera_model = kCamera;
  meta.lens_maker = "Canon";
  meta.lens_model = kLens;
  meta.focal_length_mm = kFocal;
  meta.aperture = kAperture;
  LensCorrectionSettings settings;
  settings.database_path = kDatabase;
  std::cout.setstate(std::ios::failbit);  // the resolver's line would interleave with the table
  const LensProfileResolution resolution = LensCalibrationResolver::ResolveProfile(meta, settings, false);
  std::cout.clear();
  params_ = resolution.params;
  LensCalibrationResolver::BindImageExtent(resolution.input, kDatabase, params_, width, height);

  lf_db_load_directory(db_.get(), kDatabase);
  // A null list means no match, so there is nothing to free before throwing.
  const lfCamera** cameras = lf_db_find_cameras(db_.get(), "Canon", kCamera);
  if (cameras == nullptr) {
    throw std::runtime_error(std::string("lensfun data lacks the camera ") + kCamera);
  }
  const lfLens** lenses = lf_db_find_lenses_hd(db_.get(), cameras[0], nullptr, kLens, 3);
  const lfLens* lens = nullptr;
  for (const lfLens** l = lenses; l != nullptr && *l != nullptr; ++l) {
    // The search may return several lenses; only one whose model text matches exactly is taken.
    if (std::string((*l)->Model) == kLens) {
      lens = *l;
    }
  }
  // Read before the lists are freed. Freeing them releases only the arrays: the lens itself
  // belongs to db_ and stays valid.
  const float crop = cameras[0]->CropFactor;
  lf_free(lenses);
  lf_free(cameras);
  if (lens == nullptr) {
    throw std::runtime_error(std::string("lensfun data lacks the lens ") + kLens);
  }
  geometry_ = lf_modifier_new(lens, crop, width, height);
  // Passing the lens's own type as the target keeps its projection unchanged, and the final false
  // asks for correction, not simulation.
  lf_modifier_initialize(geometry_, lens, LF_PF_F32, kFocal, kAperture, 1000.0f, 1.0f, lens->Type,
                         LF_MODIFY_DISTORTION | LF_MODIFY_TCA, false);
  vignetting_ = lf_modifier_new(lens, crop, width, height);
  lf_modifier_initialize(vignetting_, lens, LF_PF_F32, kFocal, kAperture, 1000.0f, 1.0f, lens->Type,
                         LF_MODIFY_VIGNETTING, false);
}

LensBenchFixture::~LensBenchFixture() {
  // The body runs before members are destroyed, so both modifiers go before the database.
  lf_modifier_destroy(geometry_);
  lf_modifier_destroy(vignetting_);
}

}  // namespace orvane::lens_bench
