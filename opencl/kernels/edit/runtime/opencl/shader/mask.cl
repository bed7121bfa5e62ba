/* Masks from the Oklab lightness of linear sRGB pixels: 1 inside [lightness_min, lightness_max],
 * falling to 0 over `feather` outside it; and the blend of an edited image over its base. */
__kernel void dag_mask_lightness_range(__global const float4* rgba, __global float* mask, int width,
                                       int height, float lightness_min, float lightness_max, float feather) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  const float lightness = linear_srgb_to_oklab(fmax(rgba[y * width + x].xyz, (float3)(0.0f))).x;
  const float soft = fmax(feather, 1e-6f);
  const float below = smoothstep(lightness_min - soft, lightness_min, lightness);
  const float above = 1.0f - smoothstep(lightness_max, lightness_max + soft, lightness);
  mask[y * width + x] = below * above;
}

__kernel void dag_mask_blend(__global const float4* base, __global const float4* edited,
                             __global const float* mask, __global float4* out, int width, int height) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  const int i = y * width + x;
  out[i] = mix(base[i], edited[i], clamp(mask[i], 0.0f, 1.0f));
}
