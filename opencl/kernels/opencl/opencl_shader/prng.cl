/* Stateless pseudo-random numbers from integer hashing, for dithering and grain: the same
 * (x, y, seed) always gives the same value. */
#ifndef OPENCL_PRNG_CL
#define OPENCL_PRNG_CL

uint prng_hash(uint value) {
  value ^= value >> 16;
  value *= 0x7feb352du;
  value ^= value >> 15;
  value *= 0x846ca68bu;
  value ^= value >> 16;
  return value;
}

/* Uniform in [0, 1). */
float prng_uniform(uint x, uint y, uint seed) {
  const uint hashed = prng_hash(x ^ prng_hash(y ^ prng_hash(seed)));
  return (float)(hashed >> 8) * (1.0f / 16777216.0f);
}

#endif
