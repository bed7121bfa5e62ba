#pragma once

// Launch-shape arithmetic shared by host code and kernel files.
#include <cstdint>

namespace orvane::cuda::nn {

inline constexpr int kThreadsPerBlock = 256;

inline unsigned CeilDiv(std::int64_t value, std::int64_t by) { return static_cast<unsigned>((value + by - 1) / by); }

}  // namespace orvane::cuda::nn
