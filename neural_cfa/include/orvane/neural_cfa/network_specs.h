#pragma once

// Output sizes and workspace estimates of the two networks, as plain arithmetic that needs
// no loaded weights. The network classes expose the same functions as their own statics.

#include "orvane/neural_cfa/neural_cfa_export.h"

#include <cstddef>

namespace orvane {

struct ORVANE_NEURALCFA_API NeuralCfaBayerSpec {
  // At least 190 × 190 and even: the export tile 1086 × 1086 then yields exactly 1024 × 1024.
  static bool IsProductExportInput(int height, int width);
  static int NaturalOutputHeight(int height);
  static int NaturalOutputWidth(int width);
  static int OutputHeight(int height, int width = -1);
  static int OutputWidth(int width, int height = -1);
  static size_t EstimateWorkspaceBytes(int height, int width, int batch);
};

struct ORVANE_NEURALCFA_API NeuralCfaXTransSpec {
  // At least 152 × 152, with no condition on evenness.
  static bool IsProductExportInput(int height, int width);
  static int NaturalOutputHeight(int height);
  static int NaturalOutputWidth(int width);
  static int OutputHeight(int height, int width = -1);
  static int OutputWidth(int width, int height = -1);
  static size_t EstimateWorkspaceBytes(int height, int width, int batch);
};

}  // namespace orvane
