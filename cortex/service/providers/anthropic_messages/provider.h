#pragma once

// The Anthropic Messages driver: describe, score and analyze (with one schema repair) through
// a forced tool call, batch analysis in one request, and the paged model list whose new models
// later calls may name.

#include "service/providers/anthropic_messages/dialect.h"
#include "service/providers/http_util/http_client.h"
#include "service/providers/task/task_provider.h"

namespace orvane::cortex::service::providers::anthropic_messages {

class AnthropicMessagesProvider final : public task::TaskProvider {
 public:
  AnthropicMessagesProvider(provider_config::ProviderConfig profile,
                            http_util::HttpClientHandle client);

  asio::awaitable<image_analysis::ProviderResult<std::vector<image_analysis::DiscoveredModel>>>
  list_models(std::optional<std::string_view> credential) override;

 private:
  const task::Dialect& dialect() const override { return dialect_; }

  http_util::HttpClientHandle client_;
  task::DiscoveredModels discovered_models_;
  const AnthropicDialect dialect_;
};

// The registry's factory for "anthropic_messages".
base::Expected<image_analysis::ProviderHandle, image_analysis::ProviderError>
make_anthropic_messages_provider(provider_config::ProviderConfig profile);

}  // namespace orvane::cortex::service::providers::anthropic_messages
