/* Small helpers of the display rendering transform. */
#ifndef ORVANE_DRT_COMMON_CL
#define ORVANE_DRT_COMMON_CL

float3 drt_clamp01(float3 c) { return clamp(c, (float3)(0.0f), (float3)(1.0f)); }

/* Extended Reinhard curve: 0 stays 0 and `white` maps to 1. */
float drt_tone(float x, float white) {
  x = fmax(x, 0.0f);
  const float w2 = fmax(white * white, 1e-6f);
  return x * (1.0f + x / w2) / (1.0f + x);
}

#endif
