/*
 * Creates the Messages provider together with its HTTP client and hands it out under shared
 * ownership. A client that cannot be built is reported as a returned error.
 */
#include "service/providers/anthropic_messages/provider.h"

#include "service/providers/http_util/curl_http_client.h"

namespace orvane::cortex::service::providers::anthropic_messages {

using provider_config::ProviderConfig;

// The profile parameter is moved into the base first, so this->profile() is needed to reach the
// stored one. client_ is dereferenced here and must not be null.
AnthropicMessagesProvider::AnthropicMessagesProvider(ProviderConfig profile,
                                                     http_util::HttpClientHandle client)
    : TaskProvider(std::move(profile)),
      client_(std::move(client)),
      discovered_models_("discovered_models"),
      dialect_(this->profile(), *client_, discovered_models_) {}

base::Expected<image_analysis::ProviderHandle, image_analysis::ProviderError>
make_anthropic_messages_provider(ProviderConfig profile) {
  auto client = http_util::build_http_client();
  if (!client.ok()) return base::unexpected(client.error());
  return image_analysis::ProviderHandle(
      std::make_shared<AnthropicMessagesProvider>(std::move(profile), std::move(client.value())));
}

}  // namespace orvane::cortex::service::providers::anthropic_messages
