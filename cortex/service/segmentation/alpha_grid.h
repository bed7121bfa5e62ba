#pragma once

// Alpha grids are row-major 32-bit floats; a value is inside the mask from 0.5 up, and a NaN
// is never inside. Every count of a task mask uses this one test.

#include <cstdint>
#include <span>
#include <vector>

namespace orvane::cortex::service::segmentation {

inline constexpr float kInsideThreshold = 0.5F;
// How messages print the threshold.
inline constexpr const char* kInsideThresholdText = "0.5";

inline bool is_inside(float alpha) { return alpha >= kInsideThreshold; }

std::uint64_t inside_count(std::span<const float> alpha);

// 1 - a for every value a (a NaN stays NaN).
std::vector<float> complement(std::span<const float> alpha);

}  // namespace orvane::cortex::service::segmentation
