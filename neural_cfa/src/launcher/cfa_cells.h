#pragma once

// The cell arithmetic of the CFA layouts, once for the host functions and the kernels alike.

#include "orvane/neural_cfa_launcher/raw_cfa_pattern.h"

#include <cstdint>
#include <limits>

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

// Mirrors v into 0 … n − 1 without repeating the edge pixel (n = 5: −1 → 1, 5 → 3, 13 → 3); 0
// when n < 2. The mirror repeats every 2n − 2, so one remainder folds any distance; in 64 bits,
// so that an origin at INT_MIN or a coordinate origin + x past INT_MAX is folded, not looped on.
ORVANE_CFA_INLINE int Reflect101(std::int64_t v, int n) {
  if (n < 2) return 0;
  if (v >= 0 && v < n) return static_cast<int>(v);
  const std::int64_t period = 2 * static_cast<std::int64_t>(n) - 2;
  std::int64_t r = v % period;
  if (r < 0) r += period;
  return static_cast<int>(r < n ? r : period - r);
}

// Whether origin, origin + 1, …, origin + extent − 1 are all ints: a window past INT_MAX has no
// image coordinate the caller could place or stitch it by.
inline bool SpanFitsInt(int origin, int extent) {
  return extent < 1 || origin <= std::numeric_limits<int>::max() - (extent - 1);
}

}  // namespace orvane::cfa_cells
