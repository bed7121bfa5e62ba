#include "lens_lookup.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <tuple>

#include "lens_profile_terms.h"
#include "lensfun_compat.h"

namespace orvane::lens_detail {

const lfCamera* FindCamera(const lfDatabase* db, const LensInputMeta& meta) {
  if (db == nullptr || meta.camera_maker.empty() || meta.camera_model.empty()) {
    return nullptr;
  }
  const lfCamera** cameras =
      lensfun_compat::lf_db_find_cameras(db, meta.camera_maker.c_str(), meta.camera_model.c_str());
  if (cameras == nullptr) {
    return nullptr;
  }
  const lfCamera* camera = cameras[0];
  lensfun_compat::lf_free(cameras);
  return camera;
}

namespace {

// One remembered answer of PickBestLens. The database is held weakly: its control block stays
// while the entry does, so a later database cannot take its place by address.
struct PickedLens {
  std::weak_ptr<const lfDatabase> db;
  const lfCamera* camera = nullptr;
  std::string maker;
  std::string model;
  std::uint32_t focal = 0;  // the bits of the floats, so NaN matches itself
  std::uint32_t aperture = 0;
  const lfLens* lens = nullptr;

  bool Matches(const LensDatabase& other, const lfCamera* c, const LensInputMeta& meta) const {
    return !db.owner_before(other) && !other.owner_before(db) && camera == c && maker == meta.lens_maker &&
           model == meta.lens_model && focal == std::bit_cast<std::uint32_t>(meta.focal_length_mm) &&
           aperture == std::bit_cast<std::uint32_t>(meta.aperture);
  }
};

constexpr std::size_t kRememberedPicks = 8;

struct PickMemo {
  std::mutex mutex;
  std::deque<PickedLens> picks;  // newest first
};

PickMemo& Memo() {
  static PickMemo memo;
  return memo;
}

// The entry of a null-terminated list with the highest (score, focal match, aperture match);
// the earlier entry wins a full tie.
const lfLens* BestOfList(const lfLens* const* lenses, const LensInputMeta& meta) {
  const lfLens* best = nullptr;
  std::tuple<int, int, int> best_key;
  for (const lfLens* const* entry = lenses; *entry != nullptr; ++entry) {
    const lfLens* lens = *entry;
    const std::tuple<int, int, int> key{lens->Score,
                                        RangeMatchScore(meta.focal_length_mm, lens->MinFocal, lens->MaxFocal, 0.2f),
                                        RangeMatchScore(meta.aperture, lens->MinAperture, lens->MaxAperture, 0.1f)};
    if (best == nullptr || key > best_key) {
      best = lens;
      best_key = key;
    }
  }
  return best;
}

// lensfun's sorted search merges each match into the list found so far, in time growing with
// the square of the matches (4,096 matching lenses: seconds). The plain loose search, linear in
// the database, runs first; only a list of at most kMaxLensCandidates goes through the sorted
// search, and a longer one is compared as it is, in database order.
const lfLens* SearchBestLens(const lfDatabase* db, const lfCamera* camera, const LensInputMeta& meta) {
  const char* maker = meta.lens_maker.empty() ? nullptr : meta.lens_maker.c_str();
  const char* model = meta.lens_model.c_str();
  const lfLens** loose = lensfun_compat::lf_db_find_lenses(db, camera, maker, model, LF_SEARCH_LOOSE);
  if (loose == nullptr) {
    return nullptr;
  }
  int matches = 0;
  while (loose[matches] != nullptr && matches <= kMaxLensCandidates) {
    ++matches;
  }
  const lfLens* best = nullptr;
  if (matches > kMaxLensCandidates) {
    best = BestOfList(loose, meta);
  } else {
    const lfLens** sorted =
        lensfun_compat::lf_db_find_lenses(db, camera, maker, model, LF_SEARCH_LOOSE | LF_SEARCH_SORT_AND_UNIQUIFY);
    if (sorted != nullptr) {
      best = BestOfList(sorted, meta);
      lensfun_compat::lf_free(sorted);
    }
  }
  lensfun_compat::lf_free(loose);
  return best;
}

}  // namespace

const lfLens* PickBestLens(const LensDatabase& db, const lfCamera* camera, const LensInputMeta& meta) {
  if (db == nullptr || meta.lens_model.empty()) {
    return nullptr;
  }
  PickMemo& memo = Memo();
  {
    std::lock_guard<std::mutex> lock(memo.mutex);
    for (const PickedLens& pick : memo.picks) {
      if (pick.Matches(db, camera, meta)) {
        return pick.lens;
      }
    }
  }
  // Searched without the memo's lock: other lookups go on meanwhile.
  const lfLens* lens = SearchBestLens(db.get(), camera, meta);
  std::lock_guard<std::mutex> lock(memo.mutex);
  memo.picks.push_front({db, camera, meta.lens_maker, meta.lens_model,
                         std::bit_cast<std::uint32_t>(meta.focal_length_mm),
                         std::bit_cast<std::uint32_t>(meta.aperture), lens});
  if (memo.picks.size() > kRememberedPicks) {
    memo.picks.pop_back();
  }
  return lens;
}

float LookupCropFactor(const lfCamera* camera, const LensInputMeta& meta) {
  if (camera != nullptr && IsFinitePositive(camera->CropFactor)) {
    return camera->CropFactor;
  }
  if (IsFinitePositive(meta.crop_factor)) {
    return meta.crop_factor;
  }
  return 1.0f;
}

float ComputeAutoScale(const lfLens* lens, float focal, float crop, int width, int height, bool distortion, bool tca,
                       bool projection, int target_type) {
  if (lens == nullptr || !IsFinitePositive(focal) || !IsFinitePositive(crop)) {
    return 1.0f;
  }
  lensfun_compat::Modifier* modifier = lensfun_compat::lf_modifier_create(lens, focal, crop, width, height, false);
  if (modifier == nullptr) {
    return 1.0f;
  }
  float scale = 1.0f;
  if (distortion || tca || projection) {
    if (distortion) {
      lensfun_compat::lf_modifier_enable_distortion_correction(modifier);
    }
    if (tca) {
      lensfun_compat::lf_modifier_enable_tca_correction(modifier);
    }
    if (projection) {
      lensfun_compat::lf_modifier_enable_projection_transform(modifier, target_type);
    }
    scale = lensfun_compat::lf_modifier_get_auto_scale(modifier, false);
    if (!IsFinitePositive(scale)) {
      scale = 1.0f;
    }
  }
  lensfun_compat::lf_modifier_destroy(modifier);
  return scale;
}

}  // namespace orvane::lens_detail
