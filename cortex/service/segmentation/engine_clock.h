#pragma once

// Times the engine reports are whole milliseconds of the monotonic clock, rounded down; its
// events go to one log target.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace orvane::cortex::service::segmentation {

inline constexpr std::string_view kEngineLogTarget = "orvane_cortex::service::segmentation::engine";

using EngineClock = std::chrono::steady_clock;

inline std::int64_t whole_ms_since(EngineClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(EngineClock::now() - start).count();
}

}  // namespace orvane::cortex::service::segmentation
