#pragma once

// The Ark Responses dialect of the shared task flow: a bearer token, a Responses body of typed
// parts with the contract as a json_schema text format, the answer from the first output_text
// part, the request id from the reply body only, and no repair request.

#include "service/providers/task/dialect.h"

#include <string_view>

namespace orvane::cortex::service::providers::volcengine_ark {

inline constexpr std::string_view kLogTarget = "orvane_cortex::service::providers::volcengine_ark";

class ArkDialect final : public task::Dialect {
 public:
  ArkDialect(const provider_config::ProviderConfig& profile, http_util::HttpClient& client);

  http_util::Json encode(const task::SingleRequest& request,
                         const std::optional<task::SingleRepair>& repair) const override;
  std::string content_excerpt(const http_util::Json& reply) const override;
  image_analysis::ProviderResult<http_util::Json> answer(
      const http_util::Json& reply, std::string_view contract_name) const override;
};

}  // namespace orvane::cortex::service::providers::volcengine_ark
