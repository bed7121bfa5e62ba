#pragma once

// Both networks run their layers through two ping-pong activation slots taken from the
// transient arena. These functions size the slots and the arena reservation from the input
// geometry and the network's shape constants, before anything runs.

#include "orvane/neural_cfa/neural_cfa_export.h"

#include <cstddef>
#include <cstdint>

namespace orvane::neuralcfa_slots {

struct PeakLiveSlots {
  size_t slot_bytes = 0;
  size_t output_bytes = 0;
  size_t post_bytes = 0;
  size_t total_bytes = 0;
  size_t reserve_bytes = 0;  // total_bytes plus a fixed 256 KiB headroom
  bool fused_post_output = false;
  int64_t packed_height = 0;
  int64_t packed_width = 0;
  int64_t trunk_height = 0;
  int64_t trunk_width = 0;
  int64_t unpacked_height = 0;
  int64_t unpacked_width = 0;
  int64_t natural_height = 0;
  int64_t natural_width = 0;
};

namespace detail {
// Power-of-two alignment; a result below `value` means the addition wrapped.
constexpr size_t AlignUp(size_t value, size_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }
}  // namespace detail

// n × c × h × w floats in bytes rounded up to 256; 0 when any extent is 0 or negative.
ORVANE_NEURALCFA_API size_t TensorBytes(int64_t n, int64_t c, int64_t h, int64_t w);

// The all-zero record for an impossible geometry; callers test reserve_bytes for 0.
ORVANE_NEURALCFA_API PeakLiveSlots ComputePeakLiveSlots(int height, int width, int batch, int packed_channels,
                                                        int trunk_channels, int residual_channels, int depth, int pack,
                                                        bool fused_post_output);

}  // namespace orvane::neuralcfa_slots
