// The paged model list: every page gathered first, the cache extended once at the end, so a
// failed page leaves the cache as it was.

#include "service/providers/anthropic_messages/model_pages.h"
#include "service/providers/anthropic_messages/provider.h"
#include "service/providers/http_util/body_reading.h"
#include "service/providers/http_util/reply_fields.h"

namespace orvane::cortex::service::providers::anthropic_messages {

using provider_config::ProviderConfig;

namespace {
constexpr std::string_view kDefaultModelsPath = "/models";
}

asio::awaitable<image_analysis::ProviderResult<std::vector<image_analysis::DiscoveredModel>>>
AnthropicMessagesProvider::list_models(std::optional<std::string_view> credential) {
  const ProviderConfig& config = profile();
  auto auth = dialect_.authorize(credential);
  if (!auth.ok()) co_return auth.error();
  const std::string base =
      config.base_url + config.models_endpoint.value_or(std::string(kDefaultModelsPath));
  std::vector<image_analysis::DiscoveredModel> gathered;
  std::optional<std::string> cursor;
  for (std::size_t page = 0; page < kMaxModelPages; ++page) {
    auto send = http_util::list_models_with_retry(
        *client_, model_page_url(base, cursor), auth.value().headers, auth.value().bearer_token, 1);
    auto response = co_await std::move(send);
    if (!response.ok()) co_return response.error();
    auto read = http_util::read_json_body(std::move(response.value()));
    auto reply = co_await std::move(read);
    if (!reply.ok()) co_return reply.error();
    const http_util::Json& body = reply.value().json;
    auto models = http_util::parse_discovered_models(body, config.models_response,
                                                     config.provider_id, "Anthropic-compatible");
    if (!models.ok()) co_return models.error();
    gathered.insert(gathered.end(), models.value().begin(), models.value().end());
    cursor = next_cursor(body, gathered);
    if (!cursor) break;
  }
  task::merge_discovered_models(config, discovered_models_, gathered);
  co_return std::move(gathered);
}

}  // namespace orvane::cortex::service::providers::anthropic_messages
