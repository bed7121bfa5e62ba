/* The ACES reference gamut compression: each channel's distance from the achromatic axis beyond
 * its threshold is compressed so that the channel's limit distance lands on the gamut boundary. */
#ifndef ORVANE_ACES_REFERENCE_GAMUT_COMPRESSION_H
#define ORVANE_ACES_REFERENCE_GAMUT_COMPRESSION_H

float aces_rgc_compress_distance(float dist, float limit, float threshold, float power) {
  if (dist < threshold) {
    return dist;
  }
  const float scale =
      (limit - threshold) /
      pow(pow((1.0f - threshold) / (limit - threshold), -power) - 1.0f, 1.0f / power);
  const float normalised = (dist - threshold) / scale;
  return threshold + scale * normalised / pow(1.0f + pow(normalised, power), 1.0f / power);
}

float3 aces_gamut_compress(float3 rgb) {
  const float achromatic = fmax(rgb.x, fmax(rgb.y, rgb.z));
  if (achromatic == 0.0f) {
    return rgb;
  }
  const float3 dist = (achromatic - rgb) / fabs(achromatic);
  const float3 compressed = (float3)(aces_rgc_compress_distance(dist.x, 1.147f, 0.815f, 1.2f),
                                     aces_rgc_compress_distance(dist.y, 1.264f, 0.803f, 1.2f),
                                     aces_rgc_compress_distance(dist.z, 1.312f, 0.880f, 1.2f));
  return achromatic - compressed * fabs(achromatic);
}

#endif
