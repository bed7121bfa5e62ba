/* Display-referred raster pixels (Rec. 709 primaries, transfer as given) to linear AP1.
 * Alpha is kept. */
__kernel void dag_display_to_ap1(__global const float4* src, __global float4* dst, int width, int height,
                                 int transfer) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  const float4 pixel = src[y * width + x];
  dst[y * width + x] = (float4)(display_rec709_to_ap1(raster_linearize(pixel.xyz, transfer)), pixel.w);
}
