/* Local tone: the luminance of a (2 * radius + 1)^2 neighbourhood is the local base; shadows
 * lift dark bases and highlights pull bright ones down (in stops), keeping each pixel's detail
 * relative to its base. Alpha is kept. */
__kernel void dag_local_tone(__global const float4* src, __global float4* dst, int width, int height,
                             int radius, float shadows, float highlights) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  float sum = 0.0f;
  int count = 0;
  for (int dy = -radius; dy <= radius; ++dy) {
    for (int dx = -radius; dx <= radius; ++dx) {
      const int sx = clamp(x + dx, 0, width - 1);
      const int sy = clamp(y + dy, 0, height - 1);
      sum += luminance_rec709(src[sy * width + sx].xyz);
      count += 1;
    }
  }
  const float base = fmax(sum / (float)count, 0.0f);
  const float stops = shadows * (1.0f - smoothstep(0.0f, 0.5f, base)) - highlights * smoothstep(0.5f, 1.0f, base);
  const float4 pixel = src[y * width + x];
  dst[y * width + x] = (float4)(pixel.xyz * exp2(stops), pixel.w);
}
