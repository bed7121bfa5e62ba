/* Luminance histogram of an RGBA float image: Rec. 709 luminance clamped to [0, 1] and counted
 * into `bin_count` equal bins (the caller zeroes `bins` first). */
__kernel void scope_luminance_histogram(__global const float4* rgba, int width, int height,
                                        __global uint* bins, int bin_count) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  if (x >= width || y >= height || bin_count <= 0) {
    return;
  }
  const float4 pixel = rgba[y * width + x];
  const float luminance = clamp(0.2126f * pixel.x + 0.7152f * pixel.y + 0.0722f * pixel.z, 0.0f, 1.0f);
  const int bin = min((int)(luminance * (float)bin_count), bin_count - 1);
  atomic_inc(&bins[bin]);
}
