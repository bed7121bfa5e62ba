/* Conversions between linear sRGB and the Oklab perceptual space. */
#ifndef ORVANE_OKLAB_CL
#define ORVANE_OKLAB_CL

float3 linear_srgb_to_oklab(float3 c) {
  const float l = 0.4122214708f * c.x + 0.5363325363f * c.y + 0.0514459929f * c.z;
  const float m = 0.2119034982f * c.x + 0.6806995451f * c.y + 0.1073969566f * c.z;
  const float s = 0.0883024619f * c.x + 0.2817188376f * c.y + 0.6299787005f * c.z;
  const float l_ = cbrt(l);
  const float m_ = cbrt(m);
  const float s_ = cbrt(s);
  return (float3)(0.2104542553f * l_ + 0.7936177850f * m_ - 0.0040720468f * s_,
                  1.9779984951f * l_ - 2.4285922050f * m_ + 0.4505937099f * s_,
                  0.0259040371f * l_ + 0.7827717662f * m_ - 0.8086757660f * s_);
}

float3 oklab_to_linear_srgb(float3 lab) {
  const float l_ = lab.x + 0.3963377774f * lab.y + 0.2158037573f * lab.z;
  const float m_ = lab.x - 0.1055613458f * lab.y - 0.0638541728f * lab.z;
  const float s_ = lab.x - 0.0894841775f * lab.y - 1.2914855480f * lab.z;
  const float l = l_ * l_ * l_;
  const float m = m_ * m_ * m_;
  const float s = s_ * s_ * s_;
  return (float3)(4.0767416621f * l - 3.3077115913f * m + 0.2309699292f * s,
                  -1.2684380046f * l + 2.6097574011f * m - 0.3413193965f * s,
                  -0.0041960863f * l - 0.7034186147f * m + 1.7076147010f * s);
}

#endif
