#pragma once

// Camera and lens lookups in a loaded lensfun database, and the automatic scale of a lens.
#include "lens_database_cache.h"
#include "orvane/lens/lens_calibration_resolver.h"

namespace orvane::lens_detail {

// The first camera lensfun finds for the maker and model, or null when either is empty.
const lfCamera* FindCamera(const lfDatabase* db, const LensInputMeta& meta);

// The most matches that go through lensfun's sorted search, whose time grows with the square
// of the matches; more are compared as the plain search lists them.
inline constexpr int kMaxLensCandidates = 256;

// The best lens entry for the input: lensfun's score first, then whether the focal length and
// the f-number fall in the entry's ranges; the earlier entry wins a full tie. The answer is
// remembered per database, camera and input, so the resolution and the later binding to the
// image size search the database once.
const lfLens* PickBestLens(const LensDatabase& db, const lfCamera* camera, const LensInputMeta& meta);

// The crop factor every lookup uses: the camera's, else the input's, else 1.
float LookupCropFactor(const lfCamera* camera, const LensInputMeta& meta);

float ComputeAutoScale(const lfLens* lens, float focal, float crop, int width, int height, bool distortion, bool tca,
                       bool projection, int target_type);

}  // namespace orvane::lens_detail
