/* X-Trans demosaic into RGBA. `pattern` holds the 6x6 colour indices (0 red, 1 green, 2 blue)
 * row-major. A site keeps its own colour; each missing colour is the mean of the sites of that
 * colour in the 3x3 neighbourhood, widened to 5x5 when the smaller window has none. */
__kernel void raw_xtrans_interpolate(__global const float* mosaic, __global float4* rgba, int width,
                                     int height, __global const uchar* pattern) {
  const int x = get_global_id(0);
  const int y = get_global_id(1);
  if (x >= width || y >= height) {
    return;
  }
  const int own = pattern[(y % 6) * 6 + (x % 6)];
  float rgb[3] = {0.0f, 0.0f, 0.0f};
  rgb[own] = mosaic[y * width + x];
  for (int c = 0; c < 3; ++c) {
    if (c == own) {
      continue;
    }
    for (int radius = 1; radius <= 2; ++radius) {
      float sum = 0.0f;
      int count = 0;
      for (int dy = -radius; dy <= radius; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
          const int sx = x + dx;
          const int sy = y + dy;
          if (sx >= 0 && sy >= 0 && sx < width && sy < height && pattern[(sy % 6) * 6 + (sx % 6)] == c) {
            sum += mosaic[sy * width + sx];
            count += 1;
          }
        }
      }
      if (count > 0) {
        rgb[c] = sum / (float)count;
        break;
      }
    }
  }
  rgba[y * width + x] = (float4)(rgb[0], rgb[1], rgb[2], 1.0f);
}
