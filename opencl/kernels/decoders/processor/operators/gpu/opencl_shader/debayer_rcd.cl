/* Bayer demosaic into RGBA: a site keeps its own colour, and each missing colour is the mean of
 * the sites of that colour in its 3x3 neighbourhood. */
__kernel void raw_debayer(__global const float* mosaic, __global float4* rgba, int width, int height,
                          uint pattern) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  if (!raw_inside(x, y, width, height)) {
    return;
  }
  float sum[3] = {0.0f, 0.0f, 0.0f};
  int count[3] = {0, 0, 0};
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      const int sx = x + dx;
      const int sy = y + dy;
      if (raw_inside(sx, sy, width, height)) {
        const int color = raw_bayer_color(sx, sy, pattern);
        sum[color] += mosaic[sy * width + sx];
        count[color] += 1;
      }
    }
  }
  const int own = raw_bayer_color(x, y, pattern);
  float rgb[3];
  for (int c = 0; c < 3; ++c) {
    rgb[c] = c == own ? mosaic[y * width + x] : (count[c] > 0 ? sum[c] / (float)count[c] : 0.0f);
  }
  rgba[y * width + x] = (float4)(rgb[0], rgb[1], rgb[2], 1.0f);
}
