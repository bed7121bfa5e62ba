/* Neighbourhood part of the primary grade: sharpening against the 3x3 mean and a small
 * deterministic dither to break up banding. Alpha is kept. */
__kernel void dag_primary_grade_neighbor(__global const float4* src, __global float4* dst, int width,
                                         int height, float sharpen, float dither_amplitude, uint seed) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  float3 sum = (float3)(0.0f);
  int count = 0;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      const int sx = clamp(x + dx, 0, width - 1);
      const int sy = clamp(y + dy, 0, height - 1);
      sum += src[sy * width + sx].xyz;
      count += 1;
    }
  }
  const float4 pixel = src[y * width + x];
  const float3 mean = sum / (float)count;
  const float3 sharpened = pixel.xyz + sharpen * (pixel.xyz - mean);
  const float noise = (prng_uniform((uint)x, (uint)y, seed) - 0.5f) * dither_amplitude;
  dst[y * width + x] = (float4)(sharpened + noise, pixel.w);
}
