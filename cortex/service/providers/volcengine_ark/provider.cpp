/*
 * Builds the provider from a profile and a fresh HTTP client, and returns the client's error when
 * none can be built.
 */
#include "service/providers/volcengine_ark/provider.h"

#include "service/providers/http_util/curl_http_client.h"

namespace orvane::cortex::service::providers::volcengine_ark {

using provider_config::ProviderConfig;

// The dialect reads `this->profile()` because the parameter has already been moved into the base.
// `client_` must stay declared before `dialect_`, which is built from `*client_`.
VolcengineArkProvider::VolcengineArkProvider(ProviderConfig profile,
                                             http_util::HttpClientHandle client)
    : TaskProvider(std::move(profile)),
      client_(std::move(client)),
      dialect_(this->profile(), *client_) {}

base::Expected<image_analysis::ProviderHandle, image_analysis::ProviderError>
make_volcengine_ark_provider(ProviderConfig profile) {
  auto client = http_util::build_http_client();
  if (!client.ok()) return base::unexpected(client.error());
  return image_analysis::ProviderHandle(
      std::make_shared<VolcengineArkProvider>(std::move(profile), std::move(client.value())));
}

}  // namespace orvane::cortex::service::providers::volcengine_ark
