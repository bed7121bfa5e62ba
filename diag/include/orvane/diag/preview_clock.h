#pragma once

#include <cstdint>

#include "orvane/diag/frame_timer_export.h"

namespace orvane {

// The time line on which preview requests are stamped. The editor may install its own
// (FrameTimer::SetClock); it must be monotonic and count nanoseconds.
class ORVANE_FRAMETIMER_API IPreviewMonotonicClock {
 public:
  virtual ~IPreviewMonotonicClock();
  virtual int64_t NowNs() const = 0;
};

// The system's steady clock as nanoseconds since its epoch.
class ORVANE_FRAMETIMER_API SteadyPreviewMonotonicClock : public IPreviewMonotonicClock {
 public:
  int64_t NowNs() const override;
};

}  // namespace orvane
