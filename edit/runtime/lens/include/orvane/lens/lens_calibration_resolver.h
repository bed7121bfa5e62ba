#pragma once

// Turns what the editor knows about a photograph (camera, lens, focal length, aperture, focus
// distance, the user's lens-correction switches) into one lens record for the GPU, looked up in
// a lensfun database directory.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "orvane/lens/editor_types.h"
#include "orvane/lens/lens_calib_gpu_params.h"
#include "orvane/lens/optics_correct_export.h"

namespace orvane {

struct ORVANE_OPTICSCORRECT_API Extent2D {
  std::int32_t width = 0;
  std::int32_t height = 0;

  bool Empty() const;
};

struct ORVANE_OPTICSCORRECT_API LensInputMeta {
  std::string camera_maker;
  std::string camera_model;
  std::string lens_maker;
  std::string lens_model;
  float focal_length_mm = 0.0f;
  float aperture = 0.0f;
  float focus_distance = 0.0f;
  float reserved = 0.0f;
  float crop_factor = 0.0f;

  LensInputMeta();
  LensInputMeta(const LensInputMeta& other);
  LensInputMeta(LensInputMeta&& other) noexcept;
  LensInputMeta& operator=(const LensInputMeta& other);
  LensInputMeta& operator=(LensInputMeta&& other) noexcept;
  ~LensInputMeta();
};

struct ORVANE_OPTICSCORRECT_API LensCorrectionSettings {
  std::filesystem::path database_path;
  bool apply_vignetting = true;
  bool apply_distortion = true;
  bool apply_tca = true;
  bool apply_crop = true;
  bool auto_scale = true;
  bool manual_scale = false;
  float scale = 1.0f;
  bool apply_projection = false;
  std::string target_projection = "unknown";
  bool reserved_flag = false;

  LensCorrectionSettings();
  ~LensCorrectionSettings();
};

// Status values: 0 a lens was found and a correction applies; 1 a lens was found but nothing
// applies; 2 no lens model or no usable focal length; 3 no database could be loaded; 4 no lens
// entry matches.
struct ORVANE_OPTICSCORRECT_API LensProfileResolution {
  std::int32_t status = 2;
  LensCalibGpuParams params = DefaultLensCalibGpuParams();
  LensInputMeta input;
  std::string profile_maker;
  std::string profile_model;

  LensProfileResolution();
  LensProfileResolution(LensProfileResolution&& other) noexcept;
  ~LensProfileResolution();
};

class ORVANE_OPTICSCORRECT_API LensCalibrationResolver {
 public:
  // The editor's entry: nothing when lens correction is off, no profile is found or nothing
  // applies. Throws for an empty image while correction is on.
  static std::optional<LensCalibGpuParams> Resolve(const DevelopPayload& payload, const RawRuntimeColorContext& color,
                                                   Extent2D extent, bool dng_geometry_wins);

  // Database lookup, interpolation and decisions; writes one line to standard output when a
  // lens was found.
  static LensProfileResolution ResolveProfile(const LensInputMeta& meta, const LensCorrectionSettings& settings,
                                              bool dng_geometry_wins);

  // Fills the size-dependent fields (sizes, pixel-to-normalised transform, optical centre, and
  // the automatic scale for the real size).
  static void BindImageExtent(const LensInputMeta& meta, const std::filesystem::path& database_path,
                              LensCalibGpuParams& params, int width, int height);

  // The first existing directory of the default search list, or an empty path.
  static std::filesystem::path DefaultDatabasePath();
};

}  // namespace orvane
