#pragma once

#include <cstdint>

namespace orvane::neural_cfa::test {

// Reflect-101 stated independently of the library: by its period 2n − 2, in 64 bits, so that
// any int origin plus a tile offset has its mirror.
inline int MirrorIndex(std::int64_t v, int n) {
  if (n == 1) return 0;
  const std::int64_t period = 2 * std::int64_t{n} - 2;
  const std::int64_t r = ((v % period) + period) % period;
  return static_cast<int>(r < n ? r : period - r);
}

}  // namespace orvane::neural_cfa::test
