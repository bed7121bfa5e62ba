#pragma once

// The colour-filter layout of a raw image as the editor hands it in, and the fixed layouts the
// demosaic networks were trained on. A RawCfaPattern travels by value into GPU kernels, so its
// 324-byte layout is part of the interface.

#include "orvane/neural_cfa_launcher/neural_cfa_launcher_export.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace orvane {

enum class RawCfaKind : int32_t { Bayer = 0, XTrans = 1 };

// Colour indices per cell: raw_color as the raw decoder numbers them (0 red, 1 green, 2 blue,
// 3 second green), rgb_color the RGB channel (0 red, 1 green, 2 blue). Only rgb_color is read
// here; raw_color is carried for the caller.
struct BayerPattern2x2 {
  int32_t raw_color[4] = {};
  int32_t rgb_color[4] = {};
};

struct XTransPattern6x6 {
  int32_t raw_color[36] = {};  // row-major, cell = row * 6 + column
  int32_t rgb_color[36] = {};
};

struct RawCfaPattern {
  RawCfaKind kind = RawCfaKind::Bayer;
  BayerPattern2x2 bayer{{0, 1, 3, 2}, {0, 1, 1, 2}};  // red, green / green, blue
  XTransPattern6x6 xtrans{};
};

static_assert(std::is_trivially_copyable_v<RawCfaPattern>, "RawCfaPattern is passed by value into kernels");
static_assert(sizeof(RawCfaPattern) == 324, "RawCfaPattern layout is fixed");
static_assert(alignof(RawCfaPattern) == 4, "RawCfaPattern layout is fixed");
static_assert(offsetof(RawCfaPattern, kind) == 0, "RawCfaPattern layout is fixed");
static_assert(offsetof(RawCfaPattern, bayer) == 4, "RawCfaPattern layout is fixed");
static_assert(offsetof(RawCfaPattern, bayer) + offsetof(BayerPattern2x2, rgb_color) == 20,
              "RawCfaPattern layout is fixed");
static_assert(offsetof(RawCfaPattern, xtrans) == 36, "RawCfaPattern layout is fixed");
static_assert(offsetof(RawCfaPattern, xtrans) + offsetof(XTransPattern6x6, rgb_color) == 180,
              "RawCfaPattern layout is fixed");

// 6 for XTrans, otherwise 2.
ORVANE_NEURALCFALAUNCHER_API int CfaPeriod(RawCfaKind kind);
// (y AND 1) * 2 + (x AND 1): negative coordinates map by their parity.
ORVANE_NEURALCFALAUNCHER_API int BayerCellIndex(int y, int x);
// Wrapped row * 6 + wrapped column.
ORVANE_NEURALCFALAUNCHER_API int XTransCellIndex(int y, int x);
// v modulo n in 0 … n − 1 for negative v too (−1 → n − 1).
ORVANE_NEURALCFALAUNCHER_API int WrapPatternCoord(int v, int n);

// The RGB channel of pixel (y, x); a RawCfaPattern of any kind but XTrans reads its Bayer part.
ORVANE_NEURALCFALAUNCHER_API int RgbColorAt(const BayerPattern2x2& pattern, int y, int x);
ORVANE_NEURALCFALAUNCHER_API int RgbColorAt(const XTransPattern6x6& pattern, int y, int x);
ORVANE_NEURALCFALAUNCHER_API int RgbColorAt(const RawCfaPattern& pattern, int y, int x);

// The layouts the networks were trained on: Bayer rows G R / B G; X-Trans starting G B G G R G.
ORVANE_NEURALCFALAUNCHER_API BayerPattern2x2 NeuralCfaTrainingBayerPattern();
ORVANE_NEURALCFALAUNCHER_API XTransPattern6x6 NeuralCfaTrainingXTransPattern();
// The default pattern with the training layout of `kind` (XTrans, else Bayer) filled in.
ORVANE_NEURALCFALAUNCHER_API RawCfaPattern NeuralCfaTrainingPattern(RawCfaKind kind);

}  // namespace orvane
