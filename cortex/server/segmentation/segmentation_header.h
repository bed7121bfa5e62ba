#pragma once

// The response header of every segmentation reply: the request id echoed, the method's own
// task id, the outcome by the failure's kind, and the time since the handler began. A failure
// is also logged as a warning, with the request id cut as echo_text cuts it.

#include "ai_common.pb.h"
#include "service/segmentation/segmentation_error.h"

#include <chrono>
#include <string_view>

namespace orvane::cortex::server::segmentation {

inline constexpr std::string_view kSegmentationLogTarget = "orvane_cortex::server::segmentation";

using HandlerClock = std::chrono::steady_clock;

orvane::ai::AiResponseHeader segmentation_response_header(
    const orvane::ai::AiRequestHeader& request, std::string_view task_id,
    HandlerClock::time_point started, const service::segmentation::SegmentationError* failure);

}  // namespace orvane::cortex::server::segmentation
