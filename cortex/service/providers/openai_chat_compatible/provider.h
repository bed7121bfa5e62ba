#pragma once

// The chat-compatible driver: describe, score and analyze with one schema-repair request,
// batch analysis in one request, and the model list whose new models later calls may name.

#include "service/image_analysis/prompt_builder.h"
#include "service/providers/http_util/http_client.h"
#include "service/providers/openai_chat_compatible/request.h"
#include "service/providers/profile/profile_provider.h"
#include "service/providers/task/call_secret.h"

#include <functional>

namespace orvane::cortex::service::providers::openai_chat_compatible {

class OpenAiChatCompatibleProvider final : public ProfileProvider {
 public:
  OpenAiChatCompatibleProvider(ProviderConfig profile, http_util::HttpClientHandle client);

  asio::awaitable<ProviderResult<ImageUnderstanding>> describe_image(
      DescribeImageParams params) override;
  asio::awaitable<ProviderResult<ImageRating>> score_image(ScoreImageParams params) override;
  asio::awaitable<ProviderResult<ImageAnalysis>> analyze_image(AnalyzeImageParams params) override;
  asio::awaitable<ProviderResult<BatchImageAnalysis>> batch_analyze_images(
      BatchAnalyzeParams params) override;
  asio::awaitable<ProviderResult<std::vector<DiscoveredModel>>> list_models(
      std::optional<std::string_view> credential) override;

 private:
  // What differs between the three single-image tasks.
  template <typename Result>
  struct SingleTask {
    std::string_view name;  // "DescribeImage", "ScoreImage" or "AnalyzeImage"
    image_analysis::SchemaOptions contract;
    std::string_view contract_name;
    std::function<ProviderResult<image_analysis::BuiltPrompt>()> build_prompt;
    std::function<ProviderResult<Result>(const Json& reply, const std::string& model,
                                         const std::string& request_id)>
        parse;
  };

  template <typename Result>
  asio::awaitable<ProviderResult<Result>> run_single(SingleTask<Result> task,
                                                     std::string_view image,
                                                     std::string_view model_id,
                                                     std::optional<std::string_view> credential);

  http_util::HttpClientHandle client_;
  DiscoveredModels discovered_models_;
};

// The registry's factory for "openai_chat_compatible" and "openrouter_chat".
Expected<ProviderHandle, ProviderError> make_openai_chat_compatible_provider(
    ProviderConfig profile);

}  // namespace orvane::cortex::service::providers::openai_chat_compatible
