/* Conversion into the reference colour space: a 3x3 matrix, given as three rows, applied to the
 * RGB of every pixel in place. Alpha is kept. */
__kernel void raw_cvt_ref_space(__global float4* rgba, int width, int height, float4 row0, float4 row1,
                                float4 row2) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  const float4 pixel = rgba[y * width + x];
  const float3 rgb = pixel.xyz;
  rgba[y * width + x] = (float4)(dot(row0.xyz, rgb), dot(row1.xyz, rgb), dot(row2.xyz, rgb), pixel.w);
}
