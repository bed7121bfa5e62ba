#include "service/providers/anthropic_messages/provider.h"

#include "service/providers/http_util/curl_http_client.h"
#include "service/providers/task/batch_task.h"
#include "service/providers/task/single_task.h"

namespace orvane::cortex::service::providers::anthropic_messages {

using provider_config::ProviderConfig;

AnthropicMessagesProvider::AnthropicMessagesProvider(ProviderConfig profile,
                                                     http_util::HttpClientHandle client)
    : ProfileProvider(std::move(profile)),
      client_(std::move(client)),
      discovered_models_("discovered_models"),
      dialect_(this->profile(), *client_, discovered_models_) {}

asio::awaitable<ProviderResult<ImageUnderstanding>> AnthropicMessagesProvider::describe_image(
    DescribeImageParams params) {
  auto running = task::describe_task(dialect_, std::move(params));
  co_return co_await std::move(running);
}

asio::awaitable<ProviderResult<ImageRating>> AnthropicMessagesProvider::score_image(
    ScoreImageParams params) {
  auto running = task::score_task(dialect_, std::move(params));
  co_return co_await std::move(running);
}

asio::awaitable<ProviderResult<ImageAnalysis>> AnthropicMessagesProvider::analyze_image(
    AnalyzeImageParams params) {
  auto running = task::analyze_task(dialect_, std::move(params));
  co_return co_await std::move(running);
}

asio::awaitable<ProviderResult<BatchImageAnalysis>> AnthropicMessagesProvider::batch_analyze_images(
    BatchAnalyzeParams params) {
  auto running = task::batch_task(dialect_, std::move(params));
  co_return co_await std::move(running);
}

Expected<ProviderHandle, ProviderError> make_anthropic_messages_provider(ProviderConfig profile) {
  auto client = build_http_client();
  if (!client.ok()) return unexpected(client.error());
  return ProviderHandle(
      std::make_shared<AnthropicMessagesProvider>(std::move(profile), std::move(client.value())));
}

}  // namespace orvane::cortex::service::providers::anthropic_messages
