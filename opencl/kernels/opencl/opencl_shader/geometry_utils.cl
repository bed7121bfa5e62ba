/* Geometry helpers for RGBA float images with rows of `width` pixels: mirroring and quarter-turn
 * rotation into a new buffer. */
__kernel void geometry_flip_rgba32f(__global const float4* src, __global float4* dst, int width,
                                    int height, int flip_x, int flip_y) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  const int sx = flip_x ? width - 1 - x : x;
  const int sy = flip_y ? height - 1 - y : y;
  dst[y * width + x] = src[sy * width + sx];
}

/* Clockwise quarter turn: the destination is `height` pixels wide and `width` pixels high. */
__kernel void geometry_rotate90_rgba32f(__global const float4* src, __global float4* dst, int width,
                                        int height) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  dst[x * height + (height - 1 - y)] = src[y * width + x];
}
