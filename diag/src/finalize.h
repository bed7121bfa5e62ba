#pragma once

// Turning an ended in-flight request into a finished record for the writer.

#include <cstdint>
#include <string_view>

#include "in_flight_request.h"

namespace orvane::diag::internal {

struct FrameTimerState;

// Makes every pass time exclusive of its sub-stages and CPU slot 6 exclusive of all pass and
// sub-stage CPU time, and derives the request's GPU time from its passes when it has none.
void SubtractNestedTimes(InFlightRequest& request);

// Under the lock: removes `request` from the in-flight map and queues its record, or counts
// it lost when the queue is full. Returns whether the writer must be woken (after unlocking).
[[nodiscard]] bool FinalizeRequestLocked(FrameTimerState& s, InFlightRequest& request,
                                         PreviewTerminalOutcome outcome, std::string_view reason,
                                         int64_t now);

}  // namespace orvane::diag::internal
