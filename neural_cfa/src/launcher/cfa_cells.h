#pragma once

// The cell arithmetic of the CFA layouts, once for the host functions and the kernels alike.

#include "orvane/neural_cfa_launcher/raw_cfa_pattern.h"

#if defined(__CUDACC__)
#define ORVANE_CFA_INLINE __host__ __device__ __forceinline__
#else
#define ORVANE_CFA_INLINE inline
#endif

namespace orvane::cfa_cells {

ORVANE_CFA_INLINE int Wrap(int v, int n) {
  const int r = v % n;
  return r < 0 ? r + n : r;
}
ORVANE_CFA_INLINE int BayerCell(int y, int x) { return (y & 1) * 2 + (x & 1); }
ORVANE_CFA_INLINE int XTransCell(int y, int x) { return Wrap(y, 6) * 6 + Wrap(x, 6); }
ORVANE_CFA_INLINE int RgbColor(const RawCfaPattern& pattern, int y, int x) {
  return pattern.kind == RawCfaKind::XTrans ? pattern.xtrans.rgb_color[XTransCell(y, x)]
                                            : pattern.bayer.rgb_color[BayerCell(y, x)];
}

// Mirrors v into 0 … n − 1 without repeating the edge pixel (n = 5: −1 → 1, 5 → 3), folding
// again as often as needed; 0 when n < 2.
ORVANE_CFA_INLINE int Reflect101(int v, int n) {
  if (n < 2) return 0;
  while (v < 0 || v >= n) v = v < 0 ? -v : 2 * n - 2 - v;
  return v;
}

}  // namespace orvane::cfa_cells
