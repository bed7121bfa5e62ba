#pragma once

// A stateless counter-based 64-bit random generator: a value is a pure function of a seed, a
// counter and an index, so any element of a stream can be made on its own.
#include <orvane/cuda/nn/gpu_kernel_kit_export.h>

#include <cstdint>

namespace orvane::cuda {

// The SplitMix64 finaliser.
ORVANE_GPUKERNELKIT_API std::uint64_t Mix64(std::uint64_t x);
ORVANE_GPUKERNELKIT_API std::uint64_t CounterHash(std::uint64_t seed, std::uint64_t counter, std::uint64_t index);
// CounterHash(seed, 0, 0), with the counter's term precomputed.
ORVANE_GPUKERNELKIT_API std::uint64_t PrngSelfCheckValue(std::uint64_t seed);

}  // namespace orvane::cuda
