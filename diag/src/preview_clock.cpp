/*
 * Reads the steady clock as nanoseconds since its epoch, behind the interface that a replacement
 * clock implements.
 */
#include "orvane/diag/preview_clock.h"

#include <chrono>

namespace orvane {

IPreviewMonotonicClock::~IPreviewMonotonicClock() = default;

int64_t SteadyPreviewMonotonicClock::NowNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace orvane
