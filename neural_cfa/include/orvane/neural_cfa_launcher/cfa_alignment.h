#pragma once

// Phase alignment of a raw mosaic onto the networks' training layout: which rows and columns to
// drop at the top left, and the aligned size that remains.

#include "orvane/neural_cfa_launcher/neural_cfa_launcher_export.h"
#include "orvane/neural_cfa_launcher/raw_cfa_pattern.h"

#include <cstdint>
#include <optional>
#include <string>

namespace orvane {

struct CfaAlignShift {
  int32_t dy = 0;
  int32_t dx = 0;
};

struct NeuralAlignedGeometry {
  int32_t dy = 0;
  int32_t dx = 0;
  int32_t width = 0;  // multiples of the CFA period
  int32_t height = 0;
  int32_t min_edge = 0;  // the minimum edge the size was tested against
};

// The first cyclic shift (rows outer, columns inner) under which the pattern shows the training
// layout of its kind; empty for a layout no shift reaches (rotated or mirrored).
ORVANE_NEURALCFALAUNCHER_API std::optional<CfaAlignShift> FindCfaAlignShift(const RawCfaPattern& pattern);

// The aligned crop of a width × height mosaic, or empty with the reason in *error (when given).
ORVANE_NEURALCFALAUNCHER_API std::optional<NeuralAlignedGeometry> ComputeNeuralAlignedGeometry(
    const RawCfaPattern& pattern, int width, int height, int min_edge, std::string* error);

}  // namespace orvane
