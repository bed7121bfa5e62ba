#pragma once

// The engine's results written into the service's response messages, and the decode request's
// prompt read into the engine's form.

#include "segmentation.pb.h"
#include "service/segmentation/segmentation_engine.h"

namespace orvane::cortex::server::segmentation {

// Points converted in order (the first unknown label refuses the prompt), the box when the
// request has one, and the mask input.
service::segmentation::SegResult<service::segmentation::SegmentationPrompt> prompt_of(
    const orvane::ai::DecodeSegmentationPromptRequest& request);

// Pixels count as absent only when width, height and the byte count are all 0; the bytes are
// moved out of the request.
service::segmentation::StartRequest start_request_of(
    orvane::ai::StartSegmentationSessionRequest& request);

void fill_status(orvane::ai::GetSegmentationStatusResponse& response,
                 const service::segmentation::SegmentationStatus& status);
void fill_start(orvane::ai::StartSegmentationSessionResponse& response,
                service::segmentation::StartResult& started);
void fill_decode(orvane::ai::DecodeSegmentationPromptResponse& response,
                 const service::segmentation::DecodeResult& decoded);
// The mask fields only when the outcome has an alpha grid.
void fill_task(orvane::ai::RunSegmentationTaskResponse& response,
               service::segmentation::TaskOutcome& outcome);

}  // namespace orvane::cortex::server::segmentation
