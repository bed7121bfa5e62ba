#pragma once

// The one place that maps the lensfun calls and records the resolver is written against to the
// lensfun 0.3.3 API installed here. 0.3.3 differs in four ways handled below: other function
// names; interpolation without a crop argument (each lens entry already belongs to one
// calibration crop factor); calibration attributes and the real focal length kept on the lens
// instead of on each record; and a distortion normalisation that keeps the centre factor d that
// the resolver folds into the rescaled terms, which matters for the automatic scale.
//
// 0.3.3 is not safe from several threads: every database load and lens search sets LC_NUMERIC
// with setlocale and back, lens entries share a reference count and lazily compiled regular
// expressions (made and used by loads and searches, freed with the last lens), and the
// modifier's set-up detects the CPU's features into a shared variable. So database creation,
// loading and destruction, camera and lens searches and the modifier's set-up run one at a time
// under one process-wide lock, held for the lensfun call only. Interpolation, the scale search of
// an initialised modifier and freeing a result list touch neither the locale nor shared state,
// and run beside them.
#include <lensfun/lensfun.h>

#include <cstddef>

namespace orvane::lensfun_compat {

// Crop factor and aspect ratio of the frame a calibration was measured on.
struct CalibAttributes {
  float CropFactor = 0.0f;
  float AspectRatio = 0.0f;
};

struct DistortionCalib {
  int Model = 0;  // 1 poly3, 2 poly5, 3 ptlens
  float RealFocal = 0.0f;
  float Terms[5] = {};
  CalibAttributes CalibAttr;
};

struct TcaCalib {
  int Model = 0;  // 1 linear, 2 poly3
  float Terms[12] = {};
  CalibAttributes CalibAttr;
};

struct VignettingCalib {
  int Model = 0;  // 1 pa
  float Terms[3] = {};
  CalibAttributes CalibAttr;
};

struct CropCalib {
  int CropMode = 0;  // 1 rectangle, 2 circle
  float Crop[4] = {};
};

lfDatabase* lf_db_create();
// Parses one database file's text; 0 on success, any other value on failure. `context` names
// the file in lensfun's messages.
int lf_db_load_data(lfDatabase* db, const char* context, const char* data, std::size_t size);
void lf_db_destroy(lfDatabase* db);

const lfCamera** lf_db_find_cameras(const lfDatabase* db, const char* maker, const char* model);
const lfLens** lf_db_find_lenses(const lfDatabase* db, const lfCamera* camera, const char* maker, const char* model,
                                 int search_flags);
void lf_free(void* list);

// Non-zero on success.
int lf_lens_interpolate_distortion(const lfLens* lens, float crop, float focal, DistortionCalib* out);
int lf_lens_interpolate_tca(const lfLens* lens, float crop, float focal, TcaCalib* out);
int lf_lens_interpolate_vignetting(const lfLens* lens, float crop, float focal, float aperture, float distance,
                                   VignettingCalib* out);
int lf_lens_interpolate_crop(const lfLens* lens, float crop, float focal, CropCalib* out);

// The automatic-scale modifier: create, enable the wanted corrections, read the scale.
struct Modifier;
Modifier* lf_modifier_create(const lfLens* lens, float focal, float crop, int width, int height, bool reverse);
void lf_modifier_enable_distortion_correction(Modifier* modifier);
void lf_modifier_enable_tca_correction(Modifier* modifier);
void lf_modifier_enable_projection_transform(Modifier* modifier, int target_lens_type);
// The scale in the resolver's normalisation (0.3.3's value divided by the centre factor when
// distortion is corrected).
float lf_modifier_get_auto_scale(Modifier* modifier, bool reverse);
void lf_modifier_destroy(Modifier* modifier);

// The centre factor 0.3.3 keeps in its poly3 (1 - k1) and ptlens (1 - a - b - c) models; 1 for
// every other model. Exposed for the comparisons against 0.3.3's own modifier.
float DistortionCentreFactor(int model, const float* terms);

}  // namespace orvane::lensfun_compat
