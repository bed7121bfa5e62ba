/* Primary grade in place: exposure in stops, contrast as a power curve around middle grey (0.18)
 * and saturation as a scale of the Oklab chroma. Alpha is kept. */
__kernel void dag_primary_grade(__global float4* rgba, int width, int height, float exposure_ev,
                                float contrast, float saturation) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  const float4 pixel = rgba[y * width + x];
  float3 rgb = fmax(pixel.xyz * exp2(exposure_ev), (float3)(0.0f));
  rgb = 0.18f * pow(rgb / 0.18f, (float3)(contrast));
  float3 lab = linear_srgb_to_oklab(rgb);
  lab.yz *= saturation;
  rgba[y * width + x] = (float4)(oklab_to_linear_srgb(lab), pixel.w);
}
