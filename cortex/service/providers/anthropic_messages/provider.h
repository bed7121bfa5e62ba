#pragma once

// The Anthropic Messages driver: describe, score and analyze (with one schema repair) through
// a forced tool call, batch analysis in one request, and the paged model list whose new models
// later calls may name.

#include "service/providers/anthropic_messages/dialect.h"
#include "service/providers/http_util/http_client.h"
#include "service/providers/profile/profile_provider.h"

namespace orvane::cortex::service::providers::anthropic_messages {

class AnthropicMessagesProvider final : public ProfileProvider {
 public:
  AnthropicMessagesProvider(provider_config::ProviderConfig profile,
                            http_util::HttpClientHandle client);

  asio::awaitable<ProviderResult<ImageUnderstanding>> describe_image(
      DescribeImageParams params) override;
  asio::awaitable<ProviderResult<ImageRating>> score_image(ScoreImageParams params) override;
  asio::awaitable<ProviderResult<ImageAnalysis>> analyze_image(AnalyzeImageParams params) override;
  asio::awaitable<ProviderResult<BatchImageAnalysis>> batch_analyze_images(
      BatchAnalyzeParams params) override;
  asio::awaitable<ProviderResult<std::vector<DiscoveredModel>>> list_models(
      std::optional<std::string_view> credential) override;

 private:
  http_util::HttpClientHandle client_;
  task::DiscoveredModels discovered_models_;
  const AnthropicDialect dialect_;
};

// The registry's factory for "anthropic_messages".
Expected<ProviderHandle, ProviderError> make_anthropic_messages_provider(
    provider_config::ProviderConfig profile);

}  // namespace orvane::cortex::service::providers::anthropic_messages
