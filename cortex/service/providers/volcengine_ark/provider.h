#pragma once

// The Volcengine Ark Responses driver: describe and score, one request each with the single
// retry of the HTTP layer and no repair request. Combined analysis, batch analysis and the
// model list keep the interface's defaults, so they fail.

#include "service/providers/http_util/http_client.h"
#include "service/providers/profile/profile_provider.h"
#include "service/providers/volcengine_ark/dialect.h"

namespace orvane::cortex::service::providers::volcengine_ark {

class VolcengineArkProvider final : public ProfileProvider {
 public:
  VolcengineArkProvider(provider_config::ProviderConfig profile,
                        http_util::HttpClientHandle client);

  asio::awaitable<ProviderResult<ImageUnderstanding>> describe_image(
      DescribeImageParams params) override;
  asio::awaitable<ProviderResult<ImageRating>> score_image(ScoreImageParams params) override;

 private:
  http_util::HttpClientHandle client_;
  const ArkDialect dialect_;
};

// The registry's factory for "volcengine_ark_responses".
Expected<ProviderHandle, ProviderError> make_volcengine_ark_provider(
    provider_config::ProviderConfig profile);

}  // namespace orvane::cortex::service::providers::volcengine_ark
