/*
 * Finds how far a mosaic must be shifted to show the layout the networks were trained on, and how
 * much of it remains. FindCfaAlignShift compares the caller's pattern with the training pattern at
 * each shift within one period; ComputeNeuralAlignedGeometry subtracts that shift from the size
 * and rounds down to whole periods. Colour lookups go through cfa_cells, so host code follows the
 * same wrapping as the kernels.
 */
#include "orvane/neural_cfa_launcher/cfa_alignment.h"
#include "orvane/neural_cfa_launcher/raw_cfa_pattern.h"

#include "launcher/cfa_cells.h"

#include <algorithm>

namespace orvane {
namespace {

// Moving by three rows and three columns gives the same table again. An X-Trans layout that
// matches therefore does so at two shifts, and the first one found has dy of at most 2.
constexpr int32_t kTrainingXTrans[36] = {
    1, 2, 1, 1, 0, 1,  //
    0, 1, 0, 2, 1, 2,  //
    1, 2, 1, 1, 0, 1,  //
    1, 0, 1, 1, 2, 1,  //
    2, 1, 2, 0, 1, 0,  //
    1, 0, 1, 1, 2, 1,
};

}  // namespace

int CfaPeriod(RawCfaKind kind) { return kind == RawCfaKind::XTrans ? 6 : 2; }
int BayerCellIndex(int y, int x) { return cfa_cells::BayerCell(y, x); }
int XTransCellIndex(int y, int x) { return cfa_cells::XTransCell(y, x); }
int WrapPatternCoord(int v, int n) { return cfa_cells::Wrap(v, n); }

int RgbColorAt(const BayerPattern2x2& pattern, int y, int x) { return pattern.rgb_color[BayerCellIndex(y, x)]; }
int RgbColorAt(const XTransPattern6x6& pattern, int y, int x) { return pattern.rgb_color[XTransCellIndex(y, x)]; }
int RgbColorAt(const RawCfaPattern& pattern, int y, int x) { return cfa_cells::RgbColor(pattern, y, x); }

// The lower-right green has raw index 3 but RGB channel 1.
BayerPattern2x2 NeuralCfaTrainingBayerPattern() { return BayerPattern2x2{{1, 0, 2, 3}, {1, 0, 2, 1}}; }

XTransPattern6x6 NeuralCfaTrainingXTransPattern() {
  XTransPattern6x6 pattern;
  std::copy(std::begin(kTrainingXTrans), std::end(kTrainingXTrans), pattern.raw_color);
  std::copy(std::begin(kTrainingXTrans), std::end(kTrainingXTrans), pattern.rgb_color);
  return pattern;
}

RawCfaPattern NeuralCfaTrainingPattern(RawCfaKind kind) {
  // The part that `kind` does not select keeps its default values.
  RawCfaPattern pattern;
  if (kind == RawCfaKind::XTrans) {
    pattern.kind = RawCfaKind::XTrans;
    pattern.xtrans = NeuralCfaTrainingXTransPattern();
  } else {
    pattern.kind = RawCfaKind::Bayer;
    pattern.bayer = NeuralCfaTrainingBayerPattern();
  }
  return pattern;
}

std::optional<CfaAlignShift> FindCfaAlignShift(const RawCfaPattern& pattern) {
  const int period = CfaPeriod(pattern.kind);
  const RawCfaPattern training = NeuralCfaTrainingPattern(pattern.kind);
  for (int dy = 0; dy < period; ++dy) {
    for (int dx = 0; dx < period; ++dx) {
      bool match = true;
      // Only RGB channels are compared, so the numbering of the two greens does not matter. The
      // default red-first Bayer pattern fails at (0, 0) and matches at dy = 0, dx = 1. Indices
      // past the period wrap inside RgbColorAt.
      for (int k = 0; k < period && match; ++k)
        for (int l = 0; l < period && match; ++l)
          match = RgbColorAt(pattern, dy + k, dx + l) == RgbColorAt(training, k, l);
      if (match) return CfaAlignShift{dy, dx};
    }
  }
  return std::nullopt;
}

std::optional<NeuralAlignedGeometry> ComputeNeuralAlignedGeometry(const RawCfaPattern& pattern, int width, int height,
                                                                  int min_edge, std::string* error) {
  const auto fail = [error](const char* text) -> std::optional<NeuralAlignedGeometry> {
    if (error != nullptr) *error = text;
    return std::nullopt;
  };
  const std::optional<CfaAlignShift> shift = FindCfaAlignShift(pattern);
  if (!shift) {
    return fail(
        "CFA cannot be aligned to NeuralCfa training origin by a cyclic shift (rotated/reflected CFA is "
        "unsupported)");
  }
  const int period = CfaPeriod(pattern.kind);
  int h = height - shift->dy;
  int w = width - shift->dx;
  // Tested before rounding, so at least one whole period remains and a negative size never reaches
  // the remainder.
  if (h < period || w < period) return fail("CFA is too small after phase-align crop");
  h -= h % period;
  w -= w % period;
  // The minimum applies to the rounded size. A red-first 101 × 75 Bayer mosaic becomes 100 × 74,
  // so a min_edge of 75 refuses it. On success *error is left untouched.
  if (h < min_edge || w < min_edge) return fail("CFA is smaller than the Neural Engine minimum after phase-align");
  return NeuralAlignedGeometry{shift->dy, shift->dx, w, h, min_edge};
}

}  // namespace orvane
