#pragma once

// One page of a provider's model list, fetched the same way by every driver that lists
// models: a GET with the model list's retry, the body read as JSON and the models read where
// the pointers say.

#include "service/image_analysis/image_analysis_provider.h"
#include "service/provider_config/provider_config.h"
#include "service/providers/http_util/excerpts.h"
#include "service/providers/http_util/exchange.h"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::providers::task {

struct ModelPage {
  http_util::Json body;  // for a paged list to find where the next page starts
  std::vector<image_analysis::DiscoveredModel> models;
};

// Where a list is asked for and how its answer is read. `label` names the service in the
// error of a body that holds no list.
struct ModelListRequest {
  std::string url;
  http_util::HeaderList headers;
  std::optional<std::string_view> bearer_token;
  const provider_config::ModelListResponseConfig& pointers;
  std::string_view provider_id;
  std::string_view label;
};

asio::awaitable<image_analysis::ProviderResult<ModelPage>> fetch_model_page(
    http_util::HttpClient& client, ModelListRequest request);

}  // namespace orvane::cortex::service::providers::task
