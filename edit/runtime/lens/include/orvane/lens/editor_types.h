#pragma once

// The editor's own records, of which the lens resolver reads only these fields. The editor
// defines the full types; these stand-ins carry the fields in the same order.
#include <string>

namespace orvane {

struct DevelopPayload {
  bool lens_correction_enabled = false;
  bool lens_apply_vignetting = true;
  bool lens_apply_distortion = true;
  bool lens_apply_tca = true;
  bool lens_apply_crop = true;
  bool lens_auto_scale = true;
  bool lens_manual_scale_enabled = false;
  float lens_manual_scale = 1.0f;
  bool lens_apply_projection = false;
  std::string lens_target_projection = "unknown";
  std::string lens_database_path;
  std::string lens_maker_override;
  std::string lens_model_override;
};

struct RawRuntimeColorContext {
  std::string camera_maker;
  std::string camera_model;
  std::string lens_maker;
  std::string lens_model;
  float focal_length_mm = 0.0f;
  float aperture = 0.0f;
  float focus_distance = 0.0f;
  float reserved = 0.0f;
  float crop_factor = 0.0f;
};

}  // namespace orvane
