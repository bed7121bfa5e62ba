#pragma once

// The response headers of every image-analysis answer. A failure's message is bounded (3 KiB),
// then loses every secret the vault holds, in any spelling, before it is logged or answered.

#include "ai_common.pb.h"
#include "service/ai_runtime/credential_vault.h"
#include "service/image_analysis/provider_error_status.h"

#include <cstdint>
#include <string_view>

namespace orvane::cortex::server::image_analysis {

inline constexpr std::string_view kImageAnalysisLogTarget = "orvane_cortex::server::image_analysis";

orvane::ai::AiResponseHeader success_header(const orvane::ai::AiRequestHeader& request,
                                            std::string_view provider, std::string_view model_id,
                                            std::int64_t elapsed_ms);

// Logs the warning "image analysis request failed" with the redacted fields.
orvane::ai::AiResponseHeader failure_header(service::ai_runtime::CredentialVault& vault,
                                            const orvane::ai::AiRequestHeader& request,
                                            const service::image_analysis::FailureStatus& failure,
                                            std::string_view provider, std::string_view model_id,
                                            std::int64_t elapsed_ms);

// The failures the handlers report themselves.
service::image_analysis::FailureStatus no_provider_failure();
service::image_analysis::FailureStatus payload_failure(std::string_view subject,
                                                       std::uint64_t length, std::uint64_t limit);
service::image_analysis::FailureStatus cancelled_failure();
service::image_analysis::FailureStatus timeout_failure(std::string_view message);
service::image_analysis::FailureStatus schema_failure();

}  // namespace orvane::cortex::server::image_analysis
