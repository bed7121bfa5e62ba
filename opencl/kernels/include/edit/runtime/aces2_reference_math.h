/* ACES primaries conversions: AP0 (ACES2065-1) to and from AP1 (ACEScg), both with the ACES
 * white point. */
#ifndef ORVANE_ACES2_REFERENCE_MATH_H
#define ORVANE_ACES2_REFERENCE_MATH_H

float3 aces_ap0_to_ap1(float3 ap0) {
  return color_mat3_mul((float3)(1.4514393161f, -0.2365107469f, -0.2149285693f),
                        (float3)(-0.0765537734f, 1.1762296998f, -0.0996759264f),
                        (float3)(0.0083161484f, -0.0060324498f, 0.9977163014f), ap0);
}

float3 aces_ap1_to_ap0(float3 ap1) {
  return color_mat3_mul((float3)(0.6954522414f, 0.1406786965f, 0.1638690622f),
                        (float3)(0.0447945634f, 0.8596711185f, 0.0955343182f),
                        (float3)(-0.0055258826f, 0.0040252103f, 1.0015006723f), ap1);
}

#endif
