#include "service/providers/anthropic_messages/provider.h"

#include "service/providers/http_util/curl_http_client.h"

namespace orvane::cortex::service::providers::anthropic_messages {

using provider_config::ProviderConfig;

AnthropicMessagesProvider::AnthropicMessagesProvider(ProviderConfig profile,
                                                     http_util::HttpClientHandle client)
    : TaskProvider(std::move(profile)),
      client_(std::move(client)),
      discovered_models_("discovered_models"),
      dialect_(this->profile(), *client_, discovered_models_) {}

Expected<ProviderHandle, ProviderError> make_anthropic_messages_provider(ProviderConfig profile) {
  auto client = build_http_client();
  if (!client.ok()) return unexpected(client.error());
  return ProviderHandle(
      std::make_shared<AnthropicMessagesProvider>(std::move(profile), std::move(client.value())));
}

}  // namespace orvane::cortex::service::providers::anthropic_messages
