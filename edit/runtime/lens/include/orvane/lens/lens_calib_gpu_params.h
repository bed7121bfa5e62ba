/*
 * Gives host code typed projection codes, a starting value for the lens record, and build-time
 * checks on how that record is laid out in memory. A record starts from the default function, has
 * its fields filled in, and is then passed to a kernel as raw bytes, so nothing converts or
 * verifies single fields at run time. A change to the struct in the included source therefore has
 * to be matched by the offsets below, or the build stops.
 */
#pragma once

// The lens record handed by value to the CUDA and OpenCL lens kernels. Its definition and the
// per-pixel math live in the OpenCL program source, which C++ and CUDA include as a header, so
// the three paths share one text.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "edit/runtime/lens/opencl/shader/lens_calib.cl"

namespace orvane {

// Values come from the shared source's macros, so casting an enumerator to std::int32_t gives the
// number defined there. The fixed 4-byte type matches the record's projection fields.
enum class LensCalibProjectionType : std::int32_t {
  Unknown = ORVANE_LENS_PROJECTION_UNKNOWN,
  Rect = ORVANE_LENS_PROJECTION_RECT,
  FishEye = ORVANE_LENS_PROJECTION_FISHEYE,
  Panoramic = ORVANE_LENS_PROJECTION_PANORAMIC,
  ERect = ORVANE_LENS_PROJECTION_ERECT,
  Orthographic = ORVANE_LENS_PROJECTION_ORTHOGRAPHIC,
  Stereographic = ORVANE_LENS_PROJECTION_STEREOGRAPHIC,
  Equisolid = ORVANE_LENS_PROJECTION_EQUISOLID,
  Thoby = ORVANE_LENS_PROJECTION_THOBY,
};

// The record every resolution starts from: version 1, both scales 1, everything else 0.
inline LensCalibGpuParams DefaultLensCalibGpuParams() {
  // The empty braces zero every field, reserved ones and apply flags included, so no byte handed
  // to a kernel is left indeterminate.
  LensCalibGpuParams params{};
  params.version = 1;
  // Zeroing is not enough for the scales, since the neutral value of a factor is 1.
  params.manual_scale = 1.0f;
  params.scale = 1.0f;
  return params;
}

// The binary layout the OpenCL kernels read: little-endian, 4-byte fields, no padding.
static_assert(sizeof(int) == 4 && sizeof(float) == 4);
// The last field starts at 264 and takes 4 bytes, giving 268. A field appended at the end is
// caught here, not by the offsets.
static_assert(sizeof(LensCalibGpuParams) == 268);
static_assert(alignof(LensCalibGpuParams) == 4);
// Trivial copying permits passing the record as plain bytes; standard layout makes offsetof well
// defined.
static_assert(std::is_trivially_copyable_v<LensCalibGpuParams> && std::is_standard_layout_v<LensCalibGpuParams>);
// Offsets catch what the size misses: swapping two 4-byte fields still gives 268 bytes.
static_assert(offsetof(LensCalibGpuParams, version) == 0);
static_assert(offsetof(LensCalibGpuParams, image_width) == 4);
static_assert(offsetof(LensCalibGpuParams, image_height) == 8);
static_assert(offsetof(LensCalibGpuParams, crop_reference_width) == 12);
static_assert(offsetof(LensCalibGpuParams, crop_reference_height) == 16);
static_assert(offsetof(LensCalibGpuParams, norm_scale) == 20);
static_assert(offsetof(LensCalibGpuParams, inv_norm_scale) == 24);
static_assert(offsetof(LensCalibGpuParams, center_x) == 28);
static_assert(offsetof(LensCalibGpuParams, center_y) == 32);
static_assert(offsetof(LensCalibGpuParams, crop_factor) == 36);
static_assert(offsetof(LensCalibGpuParams, focal_mm) == 40);
static_assert(offsetof(LensCalibGpuParams, effective_focal_mm) == 44);
static_assert(offsetof(LensCalibGpuParams, lens_center_x) == 48);
static_assert(offsetof(LensCalibGpuParams, lens_center_y) == 52);
static_assert(offsetof(LensCalibGpuParams, source_projection) == 56);
static_assert(offsetof(LensCalibGpuParams, target_projection) == 60);
static_assert(offsetof(LensCalibGpuParams, distortion_model) == 64);
// Gaps between offsets fix array lengths: 68 to 88 is 20 bytes, or five 4-byte terms.
static_assert(offsetof(LensCalibGpuParams, distortion_terms) == 68);
static_assert(offsetof(LensCalibGpuParams, tca_model) == 88);
static_assert(offsetof(LensCalibGpuParams, tca_terms) == 92);
static_assert(offsetof(LensCalibGpuParams, vignetting_model) == 140);
static_assert(offsetof(LensCalibGpuParams, vignetting_terms) == 144);
static_assert(offsetof(LensCalibGpuParams, crop_mode) == 156);
static_assert(offsetof(LensCalibGpuParams, crop_bounds) == 160);
static_assert(offsetof(LensCalibGpuParams, reserved0) == 176);
static_assert(offsetof(LensCalibGpuParams, apply_vignetting) == 180);
static_assert(offsetof(LensCalibGpuParams, apply_distortion) == 184);
static_assert(offsetof(LensCalibGpuParams, apply_tca) == 188);
static_assert(offsetof(LensCalibGpuParams, apply_projection) == 192);
static_assert(offsetof(LensCalibGpuParams, apply_crop) == 196);
static_assert(offsetof(LensCalibGpuParams, circle_crop) == 200);
static_assert(offsetof(LensCalibGpuParams, manual_scale_enabled) == 204);
static_assert(offsetof(LensCalibGpuParams, auto_scale_enabled) == 208);
static_assert(offsetof(LensCalibGpuParams, manual_scale) == 212);
static_assert(offsetof(LensCalibGpuParams, scale) == 216);
static_assert(offsetof(LensCalibGpuParams, reserved1) == 220);
static_assert(offsetof(LensCalibGpuParams, reserved2) == 224);
static_assert(offsetof(LensCalibGpuParams, distortion_only) == 256);
static_assert(offsetof(LensCalibGpuParams, vignetting_only) == 260);
static_assert(offsetof(LensCalibGpuParams, reserved_flag) == 264);

}  // namespace orvane
