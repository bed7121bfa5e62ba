#pragma once

// The one provider class of every driver: the profile copy, an HTTP client of its own and the
// driver's dialect over both. Its tasks run the shared flow over the dialect; its capability
// and model list are the dialect's.

#include "service/providers/http_util/curl_http_client.h"
#include "service/providers/task/task_provider.h"

#include <memory>
#include <utility>

namespace orvane::cortex::service::providers::task {

template <typename DriverDialect>
class DialectProvider final : public TaskProvider {
 public:
  // `options` go to the dialect after the profile and the client (the Codex dialect takes its
  // OAuth settings).
  template <typename... Options>
  DialectProvider(provider_config::ProviderConfig profile, http_util::HttpClientHandle client,
                  Options&&... options)
      : TaskProvider(std::move(profile)),
        client_(std::move(client)),
        dialect_(this->profile(), *client_, std::forward<Options>(options)...) {}

  const DriverDialect& dialect() const override { return dialect_; }

 private:
  http_util::HttpClientHandle client_;
  const DriverDialect dialect_;
};

// The registry's factory of a driver: a TLS-capable client of its own, then the provider.
template <typename DriverDialect, typename... Options>
base::Expected<image_analysis::ProviderHandle, image_analysis::ProviderError> make_dialect_provider(
    provider_config::ProviderConfig profile, Options&&... options) {
  auto client = http_util::build_http_client();
  if (!client.ok()) return base::unexpected(client.error());
  return image_analysis::ProviderHandle(std::make_shared<DialectProvider<DriverDialect>>(
      std::move(profile), std::move(client.value()), std::forward<Options>(options)...));
}

}  // namespace orvane::cortex::service::providers::task
