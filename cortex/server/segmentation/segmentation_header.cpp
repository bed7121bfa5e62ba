/*
 * Builds the reply header for success and failure alike. A null failure pointer means success;
 * otherwise the failure is logged first, and status_of then turns its kind into the status and
 * error code that go out with its message. The elapsed time is set after the two branches join, so
 * a failed call reports it too.
 */
#include "server/segmentation/segmentation_header.h"

#include "logging/logging.h"
#include "service/segmentation/echo_text.h"
#include "service/segmentation/segmentation_engine.h"

#include <string>
#include <utility>

namespace orvane::cortex::server::segmentation {
namespace {

namespace ai = orvane::ai;
using service::segmentation::SegmentationErrorKind;

// Three kinds share the invalid argument status, so a client can tell a bad input from an unknown
// session or an uncached image only by the error code. Internal leaves the switch and takes the
// last return, as would a value outside the enum.
std::pair<ai::AiResponseStatus, ai::AiErrorCode> status_of(SegmentationErrorKind kind) {
  switch (kind) {
    case SegmentationErrorKind::ModelNotReady:
      return {ai::AI_STATUS_PROVIDER_UNAVAILABLE, ai::AI_ERROR_MODEL_NOT_READY};
    case SegmentationErrorKind::InvalidInput:
      return {ai::AI_STATUS_INVALID_ARGUMENT, ai::AI_ERROR_INVALID_INPUT};
    case SegmentationErrorKind::SessionNotFound:
      return {ai::AI_STATUS_INVALID_ARGUMENT, ai::AI_ERROR_SESSION_NOT_FOUND};
    case SegmentationErrorKind::ImageNotCached:
      return {ai::AI_STATUS_INVALID_ARGUMENT, ai::AI_ERROR_IMAGE_NOT_CACHED};
    case SegmentationErrorKind::Internal: break;
  }
  return {ai::AI_STATUS_INTERNAL, ai::AI_ERROR_INTERNAL};
}

}  // namespace

ai::AiResponseHeader segmentation_response_header(
    const ai::AiRequestHeader& request, std::string_view task_id, HandlerClock::time_point started,
    const service::segmentation::SegmentationError* failure) {
  ai::AiResponseHeader header;
  header.set_request_id(request.request_id());
  header.set_task_id(std::string(task_id));
  header.set_provider("local");
  header.set_model_id(std::string(service::segmentation::kModelSetId));
  if (failure == nullptr) {
    header.set_status(ai::AI_STATUS_OK);
    header.set_error_code(ai::AI_ERROR_NONE);
  } else {
    // The log gets the escaped id, while the header above carries the id unchanged so that the
    // client can match it.
    logging::warn(kSegmentationLogTarget, "segmentation request failed",
                  {{"request_id", base::text::escaped_echo(request.request_id())},
                   {"task_id", std::string(task_id)},
                   {"error", failure->message}});
    const auto [status, code] = status_of(failure->kind);
    header.set_status(status);
    header.set_error_code(code);
    header.set_error_message(failure->message);
  }
  // The cast cuts towards zero: 1.9 ms is reported as 1, and anything under a millisecond as 0.
  header.set_elapsed_ms(
      std::chrono::duration_cast<std::chrono::milliseconds>(HandlerClock::now() - started).count());
  return header;
}

}  // namespace orvane::cortex::server::segmentation
