/* Camera stage of the pipeline: mirrors the image as asked, converts camera RGB to the working
 * space with the profile's matrix and baseline exposure, and brings out-of-gamut colours back
 * with the reference gamut compression. Alpha is kept. */
__kernel void dag_geometry_camera(__global const float4* src, __global float4* dst, int width, int height,
                                  int flip_x, int flip_y, float4 row0, float4 row1, float4 row2,
                                  float baseline_ev) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  const int sx = flip_x ? width - 1 - x : x;
  const int sy = flip_y ? height - 1 - y : y;
  const float4 pixel = src[sy * width + sx];
  float3 rgb = dng_camera_to_working(pixel.xyz, row0, row1, row2);
  rgb = dng_apply_baseline_exposure(rgb, baseline_ev);
  rgb = aces_gamut_compress(rgb);
  dst[y * width + x] = (float4)(rgb, pixel.w);
}
