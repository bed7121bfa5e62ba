#pragma once

// What a failed provider call puts into its response header: the status, the error code and
// the message the client sees (before the vault's redaction).

#include "ai_common.pb.h"
#include "service/image_analysis/image_analysis_provider.h"

#include <string>

namespace orvane::cortex::service::image_analysis {

struct FailureStatus {
  orvane::ai::AiResponseStatus status;
  orvane::ai::AiErrorCode code;
  std::string message;
};

// Unlike ProviderError::text(), this shows the stored message of InvalidResponse and
// Upstream, untrimmed, unless it is blank.
FailureStatus provider_error_status(const ProviderError& error);

}  // namespace orvane::cortex::service::image_analysis
