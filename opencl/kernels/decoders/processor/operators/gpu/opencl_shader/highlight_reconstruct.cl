/* Highlight reconstruction: a pixel with any colour channel at or above the clip level has lost
 * its hue there, so it is rebuilt as a neutral highlight at the level of its brightest channel.
 * Alpha is kept. */
__kernel void raw_highlight_reconstruct(__global float4* rgba, int width, int height, float clip_level) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  const float4 pixel = rgba[y * width + x];
  const float brightest = fmax(pixel.x, fmax(pixel.y, pixel.z));
  if (brightest >= clip_level) {
    rgba[y * width + x] = (float4)(brightest, brightest, brightest, pixel.w);
  }
}
