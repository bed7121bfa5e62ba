#pragma once

// The Volcengine Ark Responses driver: describe and score, one request each with the single
// retry of the HTTP layer and no repair request. Combined analysis, batch analysis and the
// model list keep the interface's defaults, so they fail.

#include "service/providers/http_util/http_client.h"
#include "service/providers/task/task_provider.h"
#include "service/providers/volcengine_ark/dialect.h"

namespace orvane::cortex::service::providers::volcengine_ark {

class VolcengineArkProvider final : public task::TaskProvider {
 public:
  VolcengineArkProvider(provider_config::ProviderConfig profile,
                        http_util::HttpClientHandle client);

 private:
  const task::Dialect& dialect() const override { return dialect_; }

  http_util::HttpClientHandle client_;
  const ArkDialect dialect_;
};

// The registry's factory for "volcengine_ark_responses".
base::Expected<image_analysis::ProviderHandle, image_analysis::ProviderError>
make_volcengine_ark_provider(provider_config::ProviderConfig profile);

}  // namespace orvane::cortex::service::providers::volcengine_ark
