#pragma once

// The Anthropic Messages driver: describe, score and analyze (with one schema repair) through
// a forced tool call, batch analysis in one request, and the paged model list whose new models
// later calls may name.

#include "service/image_analysis/output_contract.h"
#include "service/image_analysis/prompt_builder.h"
#include "service/providers/http_util/http_client.h"
#include "service/providers/profile/profile_provider.h"
#include "service/providers/task/answer_reading.h"
#include "service/providers/task/model_choice.h"

#include <functional>

namespace orvane::cortex::service::providers::anthropic_messages {

// What stays the same for every call of one single-image task (describe, score, analyze).
struct SingleTask;

// What one call of a single-image task brings.
struct SingleCall {
  const ProviderCallParams& params;
  std::string_view image;
  image_analysis::SchemaOptions contract;
  task::AnalysisParts parts;
  std::function<ProviderResult<image_analysis::BuiltPrompt>()> build_prompt;
};

class AnthropicMessagesProvider final : public ProfileProvider {
 public:
  AnthropicMessagesProvider(ProviderConfig profile, http_util::HttpClientHandle client);

  asio::awaitable<ProviderResult<ImageUnderstanding>> describe_image(
      DescribeImageParams params) override;
  asio::awaitable<ProviderResult<ImageRating>> score_image(ScoreImageParams params) override;
  asio::awaitable<ProviderResult<ImageAnalysis>> analyze_image(AnalyzeImageParams params) override;
  asio::awaitable<ProviderResult<BatchImageAnalysis>> batch_analyze_images(
      BatchAnalyzeParams params) override;
  asio::awaitable<ProviderResult<std::vector<DiscoveredModel>>> list_models(
      std::optional<std::string_view> credential) override;

 private:
  asio::awaitable<ProviderResult<ImageAnalysis>> run_single(const SingleTask& task,
                                                            SingleCall call);

  http_util::HttpClientHandle client_;
  task::DiscoveredModels discovered_models_;
};

// The registry's factory for "anthropic_messages".
Expected<ProviderHandle, ProviderError> make_anthropic_messages_provider(ProviderConfig profile);

}  // namespace orvane::cortex::service::providers::anthropic_messages
