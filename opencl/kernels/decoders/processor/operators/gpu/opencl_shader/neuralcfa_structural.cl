/* Structural steps around the demosaic network: packing a mosaic's 2x2 cells into four channels
 * (top-left, top-right, bottom-left, bottom-right) at half resolution, and the inverse. */
__kernel void neuralcfa_pack_2x2(__global const float* mosaic, __global float4* packed, int width,
                                 int height) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  const int packed_width = width / 2;
  if (x >= packed_width || y >= height / 2) {
    return;
  }
  const int top = (2 * y) * width + 2 * x;
  const int bottom = top + width;
  packed[y * packed_width + x] = (float4)(mosaic[top], mosaic[top + 1], mosaic[bottom], mosaic[bottom + 1]);
}

__kernel void neuralcfa_unpack_2x2(__global const float4* packed, __global float* mosaic, int width,
                                   int height) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  const int packed_width = width / 2;
  if (x >= packed_width || y >= height / 2) {
    return;
  }
  const float4 cell = packed[y * packed_width + x];
  const int top = (2 * y) * width + 2 * x;
  const int bottom = top + width;
  mosaic[top] = cell.x;
  mosaic[top + 1] = cell.y;
  mosaic[bottom] = cell.z;
  mosaic[bottom + 1] = cell.w;
}
