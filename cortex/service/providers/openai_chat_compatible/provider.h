#pragma once

// The chat-compatible driver: describe, score and analyze with one schema-repair request,
// batch analysis in one request, and the model list whose new models later calls may name.

#include "service/providers/http_util/http_client.h"
#include "service/providers/openai_chat_compatible/dialect.h"
#include "service/providers/task/task_provider.h"

namespace orvane::cortex::service::providers::openai_chat_compatible {

class OpenAiChatCompatibleProvider final : public task::TaskProvider {
 public:
  OpenAiChatCompatibleProvider(provider_config::ProviderConfig profile,
                               http_util::HttpClientHandle client);

  asio::awaitable<image_analysis::ProviderResult<std::vector<image_analysis::DiscoveredModel>>>
  list_models(std::optional<std::string_view> credential) override;

 private:
  const task::Dialect& dialect() const override { return dialect_; }

  http_util::HttpClientHandle client_;
  task::DiscoveredModels discovered_models_;
  const ChatDialect dialect_;
};

// The registry's factory for "openai_chat_compatible" and "openrouter_chat".
base::Expected<image_analysis::ProviderHandle, image_analysis::ProviderError>
make_openai_chat_compatible_provider(provider_config::ProviderConfig profile);

}  // namespace orvane::cortex::service::providers::openai_chat_compatible
