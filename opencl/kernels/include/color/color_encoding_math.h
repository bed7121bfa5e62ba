/* Colour encoding helpers shared by the image pipeline's OpenCL programs: the sRGB transfer
 * function, Rec. 709 luminance and a 3x3 matrix product. */
#ifndef ORVANE_COLOR_ENCODING_MATH_H
#define ORVANE_COLOR_ENCODING_MATH_H

float srgb_encode(float linear) {
  linear = fmax(linear, 0.0f);
  return linear <= 0.0031308f ? 12.92f * linear : 1.055f * pow(linear, 1.0f / 2.4f) - 0.055f;
}

float srgb_decode(float encoded) {
  return encoded <= 0.04045f ? encoded / 12.92f : pow((encoded + 0.055f) / 1.055f, 2.4f);
}

float3 srgb_encode3(float3 linear) {
  return (float3)(srgb_encode(linear.x), srgb_encode(linear.y), srgb_encode(linear.z));
}

float3 srgb_decode3(float3 encoded) {
  return (float3)(srgb_decode(encoded.x), srgb_decode(encoded.y), srgb_decode(encoded.z));
}

float luminance_rec709(float3 linear) { return dot(linear, (float3)(0.2126f, 0.7152f, 0.0722f)); }

/* The matrix with rows r0, r1, r2 times the column c. */
float3 color_mat3_mul(float3 r0, float3 r1, float3 r2, float3 c) {
  return (float3)(dot(r0, c), dot(r1, c), dot(r2, c));
}

#endif
