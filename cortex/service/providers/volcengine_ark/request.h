#pragma once

// The request side of the Ark Responses driver: which model serves (catalogue only) and the
// Responses body (a system and a user message of typed parts, the output contract as a
// json_schema text format).

#include "service/image_analysis/image_analysis_provider.h"
#include "service/provider_config/provider_config.h"
#include "service/providers/http_util/excerpts.h"

#include <optional>
#include <string>
#include <string_view>

namespace orvane::cortex::service::providers::volcengine_ark {

struct ArkPrompt {
  std::string_view system;
  std::string_view user;
};

// The image part comes before the text part in the user message; max_output_tokens and
// temperature come from the profile.
http_util::Json responses_request_body(const provider_config::ProviderConfig& profile,
                                       std::string_view model_id, std::string_view image_url,
                                       const http_util::Json& schema,
                                       std::string_view contract_name, ArkPrompt prompt);

}  // namespace orvane::cortex::service::providers::volcengine_ark
