#pragma once

// Durations and deadlines built from settings that may be as large as 2^64-1: they saturate
// at the largest value instead of wrapping around into the past.

#include <chrono>
#include <cstdint>
#include <limits>
#include <ratio>

namespace orvane::cortex::base {

constexpr std::chrono::milliseconds saturating_milliseconds(std::uint64_t ms) {
  constexpr auto max =
      static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return ms > max ? std::chrono::milliseconds::max()
                  : std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

// `from` + `after`, or the clock's last time point when the sum would not fit.
template <typename TimePoint, typename Rep, typename Period>
TimePoint saturating_deadline(TimePoint from, std::chrono::duration<Rep, Period> after) {
  using After = std::chrono::duration<Rep, Period>;
  using Native = typename TimePoint::duration;
  if (after <= After::zero()) return from;
  Native room = TimePoint::max() - from;
  // Convert only towards the coarser unit, where the value shrinks and cannot overflow.
  if constexpr (std::ratio_greater_v<Period, typename Native::period>) {
    if (after >= std::chrono::duration_cast<After>(room)) return TimePoint::max();
    return from + std::chrono::duration_cast<Native>(after);
  } else {
    Native native = std::chrono::duration_cast<Native>(after);
    if (native >= room) return TimePoint::max();
    return from + native;
  }
}

}  // namespace orvane::cortex::base
