/* Linear Rec. 709 / sRGB display primaries (D65) to AP1, through AP0 with a Bradford
 * adaptation to the ACES white point. */
#ifndef ORVANE_DISPLAY_TO_AP1_MATH_H
#define ORVANE_DISPLAY_TO_AP1_MATH_H

float3 display_rec709_to_ap0(float3 rgb) {
  return color_mat3_mul((float3)(0.4397010f, 0.3829780f, 0.1773350f),
                        (float3)(0.0897923f, 0.8134230f, 0.0967616f),
                        (float3)(0.0175440f, 0.1115440f, 0.8707040f), rgb);
}

float3 display_rec709_to_ap1(float3 rgb) { return aces_ap0_to_ap1(display_rec709_to_ap0(rgb)); }

#endif
