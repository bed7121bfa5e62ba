/* Helpers shared by the raw mosaic kernels. A 2x2 Bayer pattern is given as four colour
 * indices (0 red, 1 green, 2 blue), two bits each, row-major from the top-left site. */
#ifndef RAW_UTILS_OPENCL_CL
#define RAW_UTILS_OPENCL_CL

int raw_bayer_color(int x, int y, uint pattern) {
  const int site = ((y & 1) << 1) | (x & 1);
  return (int)((pattern >> (site * 2)) & 3u);
}

int raw_inside(int x, int y, int width, int height) {
  return x >= 0 && y >= 0 && x < width && y < height;
}

#endif
