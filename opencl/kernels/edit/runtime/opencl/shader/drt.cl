/* Display rendering transform: scene-linear AP1 to sRGB-encoded display pixels in [0, 1].
 * Exposure, optional gamut compression, a tone curve per channel with a contrast power, the
 * change to Rec. 709 primaries and the sRGB encoding. Alpha is kept. */
__kernel void dag_drt(__global const float4* src, __global float4* dst, int width, int height,
                      DrtParams params) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  const float4 pixel = src[y * width + x];
  float3 rgb = pixel.xyz * exp2(params.exposure_ev);
  if (params.gamut_compression) {
    rgb = aces_gamut_compress(rgb);
  }
  rgb = (float3)(drt_tone(rgb.x, params.white_point), drt_tone(rgb.y, params.white_point),
                 drt_tone(rgb.z, params.white_point));
  rgb = pow(rgb, (float3)(params.contrast));
  rgb = drt_clamp01(cst_ap1_to_rec709(rgb));
  dst[y * width + x] = (float4)(srgb_encode3(rgb), pixel.w);
}
