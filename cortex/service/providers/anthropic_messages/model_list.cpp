/*
 * Fetches the model list page by page, following the cursor each page yields. The credential is
 * resolved once and its headers serve all pages. Models are shared with later calls after the
 * loop, so an error midway returns without touching them.
 */
#include "service/providers/task/model_list.h"
#include "service/providers/anthropic_messages/dialect.h"
#include "service/providers/anthropic_messages/model_pages.h"

namespace orvane::cortex::service::providers::anthropic_messages {

using provider_config::ProviderConfig;

namespace {
constexpr std::string_view kDefaultModelsPath = "/models";
}

asio::awaitable<image_analysis::ProviderResult<std::vector<image_analysis::DiscoveredModel>>>
AnthropicDialect::list_models(std::optional<std::string_view> credential) const {
  const ProviderConfig& config = profile();
  auto auth = authorize(credential);
  if (!auth.ok()) co_return auth.error();
  const std::string base =
      config.base_url + config.models_endpoint.value_or(std::string(kDefaultModelsPath));
  std::vector<image_analysis::DiscoveredModel> gathered;
  std::optional<std::string> cursor;
  // With 100 models asked for per page, 50 pages allow for about 5000. The cap also stops a server
  // that keeps repeating a cursor; reaching it is no error, and what was gathered is returned.
  for (std::size_t page = 0; page < kMaxModelPages; ++page) {
    auto fetching = task::fetch_model_page(
        client(), {model_page_url(base, cursor), auth.value().headers, auth.value().bearer_token,
                   config.models_response, config.provider_id, "Anthropic-compatible"});
    auto fetched = co_await std::move(fetching);
    if (!fetched.ok()) co_return fetched.error();
    const auto& models = fetched.value().models;
    // Must come before next_cursor, which may fall back on the last model gathered, this page's
    // included.
    gathered.insert(gathered.end(), models.begin(), models.end());
    cursor = next_cursor(fetched.value().body, gathered);
    if (!cursor) break;
  }
  discovered_models_.merge(config, gathered);
  co_return std::move(gathered);
}

}  // namespace orvane::cortex::service::providers::anthropic_messages
