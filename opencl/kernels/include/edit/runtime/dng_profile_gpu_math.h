/* Camera profile steps: the profile's camera-to-working matrix and its baseline exposure. */
#ifndef ORVANE_DNG_PROFILE_GPU_MATH_H
#define ORVANE_DNG_PROFILE_GPU_MATH_H

float3 dng_camera_to_working(float3 camera_rgb, float4 row0, float4 row1, float4 row2) {
  return color_mat3_mul(row0.xyz, row1.xyz, row2.xyz, camera_rgb);
}

float3 dng_apply_baseline_exposure(float3 rgb, float baseline_ev) {
  return rgb * exp2(baseline_ev);
}

#endif
