/* Black/white-level linearisation of a 16-bit raw mosaic into linear floats:
 * (value - black of the site's colour) / (white - black), negative results clamped to 0. */
__kernel void raw_to_linear_ref(__global const ushort* raw, __global float* linear, int width,
                                int height, uint pattern, float4 black_levels, float white_level) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  if (!raw_inside(x, y, width, height)) {
    return;
  }
  const int color = raw_bayer_color(x, y, pattern);
  const float black = color == 0 ? black_levels.x : (color == 1 ? black_levels.y : black_levels.z);
  const float range = white_level - black;
  const float value = (float)raw[y * width + x] - black;
  linear[y * width + x] = range > 0.0f ? fmax(value / range, 0.0f) : 0.0f;
}
