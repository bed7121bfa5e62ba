#pragma once

// The Anthropic Messages dialect of the shared task flow: a bearer token or "x-api-key" with
// checked headers, Messages bodies that force one tool call whose input schema is the
// contract (the image as a base64 block), the answer from the tool input or a text block,
// one repair for analyze and the batch, naming the rejection, and the paged model list whose
// new models later calls may name.

#include "service/providers/task/dialect.h"

#include <string_view>

namespace orvane::cortex::service::providers::anthropic_messages {

inline constexpr std::string_view kLogTarget =
    "orvane_cortex::service::providers::anthropic_messages";

class AnthropicDialect final : public task::Dialect {
 public:
  AnthropicDialect(const provider_config::ProviderConfig& profile, http_util::HttpClient& client);

  // Every page gathered first, the models remembered once at the end, so a failed page leaves
  // them as they were.
  asio::awaitable<image_analysis::ProviderResult<std::vector<image_analysis::DiscoveredModel>>>
  list_models(std::optional<std::string_view> credential) const override;

  image_analysis::ProviderResult<task::CallAuth> authorize(
      std::optional<std::string_view> credential) const override;
  http_util::Json encode(const task::SingleRequest& request,
                         const std::optional<task::SingleRepair>& repair) const override;
  http_util::Json encode_batch(const task::BatchRequest& request,
                               const std::optional<task::BatchRepair>& repair) const override;
  std::string content_excerpt(const http_util::Json& reply) const override;
  image_analysis::ProviderResult<http_util::Json> answer(
      const http_util::Json& reply, std::string_view contract_name) const override;

 private:
  mutable task::DiscoveredModels discovered_models_{"discovered_models"};
};

}  // namespace orvane::cortex::service::providers::anthropic_messages
