#pragma once

namespace orvane::neural_cfa::test {

// Reflect-101 stated independently of the library's loop: by its period 2n − 2.
inline int MirrorIndex(int v, int n) {
  if (n == 1) return 0;
  const int period = 2 * n - 2;
  const int r = ((v % period) + period) % period;
  return r < n ? r : period - r;
}

}  // namespace orvane::neural_cfa::test
