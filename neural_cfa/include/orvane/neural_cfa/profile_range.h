#pragma once

#include "orvane/neural_cfa/neural_cfa_export.h"

#include <cstdint>

namespace orvane {

// The nine measured phases of a demosaic frame, named like their texts.
enum class NeuralCfaProfileRange : uint8_t {
  phase_crop_linear = 0,            // the caller
  reflect_pad_pack = 1,             // the launcher, around packing a tile
  pack_conv = 2,                    // the networks
  trunk = 3,                        // the networks, through the trunk-layer members
  residual_unpack_crop_concat = 4,  // the networks
  post_output = 5,                  // the networks
  nchw_hwc_unpack = 6,              // the caller
  owned_roi_copy = 7,               // the caller
  stream_wait = 8,                  // host wait time, added at Finalize
};

inline constexpr int kNeuralCfaProfileRangeCount = 9;

// The range's name, "unknown" for any other value.
ORVANE_NEURALCFA_API const char* NeuralCfaProfileRangeName(NeuralCfaProfileRange range);

}  // namespace orvane
