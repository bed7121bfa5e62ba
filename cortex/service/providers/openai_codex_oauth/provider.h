#pragma once

// The Codex OAuth driver: describe, score, analyze and batch analysis, each one Responses
// call made with a fresh OAuth token profile, and the model list. The profile's catalogue is
// the only source of models; a listed model is reported, never remembered.

#include "service/providers/http_util/http_client.h"
#include "service/providers/openai_codex_oauth/dialect.h"
#include "service/providers/openai_codex_oauth/oauth_settings.h"
#include "service/providers/openai_codex_oauth/token_cache.h"
#include "service/providers/task/task_provider.h"

#include <string_view>

namespace orvane::cortex::service::providers::openai_codex_oauth {

// Sent with the model list.
inline constexpr std::string_view kClientVersion = "0.111.0";

class OpenAiCodexOAuthProvider final : public task::TaskProvider {
 public:
  OpenAiCodexOAuthProvider(provider_config::ProviderConfig profile, CodexOAuthSettings oauth,
                           http_util::HttpClientHandle client);

  orvane::ai::AiCapability capability() const override;
  asio::awaitable<image_analysis::ProviderResult<std::vector<image_analysis::DiscoveredModel>>>
  list_models(std::optional<std::string_view> credential) override;

 private:
  const task::Dialect& dialect() const override { return dialect_; }

  const CodexOAuthSettings oauth_;
  http_util::HttpClientHandle client_;
  TokenCache cache_;
  const CodexDialect dialect_;
};

// The registry's factory for "openai_codex_oauth": the OAuth settings the program chose and a
// TLS client of its own.
base::Expected<image_analysis::ProviderHandle, image_analysis::ProviderError>
make_openai_codex_oauth_provider(provider_config::ProviderConfig profile, CodexOAuthSettings oauth);

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
