// The response header of the segmentation handlers: the pair of status and code each failure
// kind reports, the fixed fields, and the warning a failure logs.

#include "server/segmentation/segmentation_header.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace orvane::cortex::server::segmentation {
namespace {

namespace ai = orvane::ai;
using service::segmentation::SegmentationError;
using service::segmentation::SegmentationErrorKind;

// One row of the expected mapping. The status is coarser than the code: three of the five kinds
// share AI_STATUS_INVALID_ARGUMENT, so only the code tells a client which of them it met.
struct KindCase {
  SegmentationErrorKind kind;
  ai::AiResponseStatus status;
  ai::AiErrorCode code;
};

TEST(SegmentationResponseHeader, EachFailureKindHasItsStatusAndCode) {
  const KindCase cases[] = {
      {SegmentationErrorKind::ModelNotReady, ai::AI_STATUS_PROVIDER_UNAVAILABLE,
       ai::AI_ERROR_MODEL_NOT_READY},
      {SegmentationErrorKind::InvalidInput, ai::AI_STATUS_INVALID_ARGUMENT,
       ai::AI_ERROR_INVALID_INPUT},
      {SegmentationErrorKind::SessionNotFound, ai::AI_STATUS_INVALID_ARGUMENT,
       ai::AI_ERROR_SESSION_NOT_FOUND},
      {SegmentationErrorKind::ImageNotCached, ai::AI_STATUS_INVALID_ARGUMENT,
       ai::AI_ERROR_IMAGE_NOT_CACHED},
      {SegmentationErrorKind::Internal, ai::AI_STATUS_INTERNAL, ai::AI_ERROR_INTERNAL},
  };
  ai::AiRequestHeader request;
  request.set_request_id("r-1");
  // A task id from the client must not win: the header and the log line below both have to carry
  // the task id passed by the handler.
  request.set_task_id("the client's own");
  for (const KindCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    // Made anew in each round, so the count of one event below covers this kind's failure alone.
    logging::LogCapture log;
    // The quotes in the message must come back unescaped, both in the header and in the log line.
    const SegmentationError failure{c.kind, "segmentation session \"x\" does not exist"};
    const auto header = segmentation_response_header(request, "segmentation.decode_prompt",
                                                     HandlerClock::now(), &failure);
    EXPECT_EQ(header.status(), c.status);
    EXPECT_EQ(header.error_code(), c.code);
    EXPECT_EQ(header.error_message(), failure.message);
    EXPECT_EQ(header.request_id(), "r-1");
    EXPECT_EQ(header.task_id(), "segmentation.decode_prompt");
    EXPECT_EQ(header.provider(), "local");
    EXPECT_EQ(header.model_id(), "orvane-ai-mask-v1");
    const auto events = log.events_for("orvane_cortex::server::segmentation");
    // Asserted rather than expected, because events[0] is read next.
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].level, spdlog::level::warn);
    EXPECT_EQ(events[0].message,
              "segmentation request failed request_id=r-1 task_id=segmentation.decode_prompt "
              "error=segmentation session \"x\" does not exist");
  }
}

TEST(SegmentationResponseHeader, SuccessLogsNothingAndCountsTheTimeSinceTheStart) {
  logging::LogCapture log;
  // The start lies 1500 ms in the past, so the elapsed time can be checked without sleeping. The
  // null failure is what marks the call as a success.
  const auto header =
      segmentation_response_header(ai::AiRequestHeader(), "segmentation.status",
                                   HandlerClock::now() - std::chrono::milliseconds(1500), nullptr);
  EXPECT_EQ(header.status(), ai::AI_STATUS_OK);
  EXPECT_EQ(header.error_code(), ai::AI_ERROR_NONE);
  EXPECT_EQ(header.error_message(), "");
  EXPECT_EQ(header.request_id(), "");
  EXPECT_GE(header.elapsed_ms(), 1500);
  // Catches a wrong unit: 1500 ms counted in microseconds would be 1500000, far past the bound.
  EXPECT_LT(header.elapsed_ms(), 60000);
  EXPECT_TRUE(log.events().empty());
}

TEST(SegmentationResponseHeader, AHugeRequestIdIsReturnedWholeButLoggedCut) {
  ai::AiRequestHeader request;
  // 1 << 20 is 1048576 bytes, the size that the cut mark in the log line has to quote.
  request.set_request_id(std::string(1 << 20, 'r'));
  logging::LogCapture log;
  const SegmentationError failure{SegmentationErrorKind::Internal, "x"};
  const auto header =
      segmentation_response_header(request, "segmentation.status", HandlerClock::now(), &failure);
  EXPECT_EQ(header.request_id(), request.request_id());
  const auto events = log.events_for("orvane_cortex::server::segmentation");
  ASSERT_EQ(events.size(), 1U);
  // Only the id is shortened, to its first 256 bytes. The task id and the error still follow it
  // whole.
  EXPECT_EQ(events[0].message,
            "segmentation request failed request_id=" + std::string(256, 'r') +
                "\u2026 (cut, 1048576 bytes) task_id=segmentation.status error=x");
}

}  // namespace
}  // namespace orvane::cortex::server::segmentation
