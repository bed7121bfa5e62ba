#pragma once

// The Codex OAuth driver: describe, score, analyze and batch analysis, each one Responses
// call made with a fresh OAuth token profile, and the model list. The profile's catalogue is
// the only source of models; a listed model is reported, never remembered.

#include "service/image_analysis/output_contract.h"
#include "service/providers/http_util/http_client.h"
#include "service/providers/openai_codex_oauth/oauth_settings.h"
#include "service/providers/openai_codex_oauth/responses.h"
#include "service/providers/openai_codex_oauth/token_cache.h"
#include "service/providers/profile/profile_provider.h"

#include <string_view>

namespace orvane::cortex::service::providers::openai_codex_oauth {

inline constexpr std::string_view kLogTarget =
    "orvane_cortex::service::providers::openai_codex_oauth::provider";

// Sent with the model list.
inline constexpr std::string_view kClientVersion = "0.111.0";

class OpenAiCodexOAuthProvider final : public ProfileProvider {
 public:
  OpenAiCodexOAuthProvider(ProviderConfig profile, CodexOAuthSettings oauth,
                           http_util::HttpClientHandle client);

  orvane::ai::AiCapability capability() const override;
  asio::awaitable<ProviderResult<ImageUnderstanding>> describe_image(
      DescribeImageParams params) override;
  asio::awaitable<ProviderResult<ImageRating>> score_image(ScoreImageParams params) override;
  asio::awaitable<ProviderResult<ImageAnalysis>> analyze_image(AnalyzeImageParams params) override;
  asio::awaitable<ProviderResult<BatchImageAnalysis>> batch_analyze_images(
      BatchAnalyzeParams params) override;
  asio::awaitable<ProviderResult<std::vector<DiscoveredModel>>> list_models(
      std::optional<std::string_view> credential) override;

 private:
  // The final response of one call with what every result is stamped with.
  struct Exchange;
  asio::awaitable<ProviderResult<Exchange>> call(const std::string& model, Json body,
                                                 std::optional<std::string_view> credential);

  // Model, structured-output gate, image, schema, prompt, body, token, call, parse.
  template <typename Result, typename BuildPrompt, typename Parse>
  asio::awaitable<ProviderResult<Result>> single_task(
      std::string_view name, std::string_view model_id, std::string_view image,
      const image_analysis::SchemaOptions& contract, std::string_view contract_name,
      BuildPrompt build_prompt, std::optional<std::string_view> credential, Parse parse);

  const CodexOAuthSettings oauth_;
  http_util::HttpClientHandle client_;
  TokenCache cache_;
};

// The registry's factory for "openai_codex_oauth": the OAuth settings the program chose and a
// TLS client of its own.
Expected<ProviderHandle, ProviderError> make_openai_codex_oauth_provider(ProviderConfig profile,
                                                                         CodexOAuthSettings oauth);

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
