/* Linearisation of display-referred raster pixels by their transfer function:
 * 0 linear, 1 sRGB, 2 pure gamma 2.2. */
#ifndef ORVANE_RASTER_LINEARIZE_MATH_H
#define ORVANE_RASTER_LINEARIZE_MATH_H

#define RASTER_TRANSFER_LINEAR 0
#define RASTER_TRANSFER_SRGB 1
#define RASTER_TRANSFER_GAMMA22 2

float3 raster_linearize(float3 encoded, int transfer) {
  if (transfer == RASTER_TRANSFER_SRGB) {
    return srgb_decode3(encoded);
  }
  if (transfer == RASTER_TRANSFER_GAMMA22) {
    return pow(fmax(encoded, (float3)(0.0f)), (float3)(2.2f));
  }
  return encoded;
}

#endif
