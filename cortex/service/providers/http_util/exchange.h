#pragma once

// One provider request with a bounded retry: a transport error, a 429 or a 5xx is tried again
// after a short delay (the provider's "retry-after", at most 5 seconds, else the policy's
// default delay), at most the policy's number of times. An abandoned call stops at its current
// wait and logs nothing more.

#include "service/image_analysis/image_analysis_provider.h"
#include "service/provider_config/provider_config.h"
#include "service/providers/http_util/excerpts.h"
#include "service/providers/http_util/http_client.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::cortex::service::providers::http_util {

inline constexpr std::string_view kLogTarget = "orvane_cortex::service::providers::http_util";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::milliseconds kDefaultRetryDelay{100};

// How an exchange repeats a failed attempt, and what it logs before each repeat (a warning
// with `attempt` and the status or the transport error's category).
struct RetryPolicy {
  std::uint32_t retries = 1;                                     // repeats after the first attempt
  std::chrono::milliseconds default_delay = kDefaultRetryDelay;  // when "retry-after" gives none
  std::string_view transient_event;  // before repeating after a 429 or 5xx
  std::string_view transport_event;  // before repeating after a transport error
  bool logs_request_id = false;      // the transient event names the provider's "x-request-id"
};

// The policies of the two exchanges with `retries` repeats.
RetryPolicy task_request_retry(std::uint32_t retries);
RetryPolicy model_list_retry(std::uint32_t retries);

// The profile's attribution headers, in order, sent with every request of the driver.
HeaderList attribution_headers(const provider_config::ProviderConfig& profile);

// POST of `body` as compact JSON. Transient after the retries; Upstream with the error body's
// excerpt for any other unsuccessful status.
asio::awaitable<image_analysis::ProviderResult<HttpResponse>> send_with_retry(
    HttpClient& client, std::string url, HeaderList headers,
    std::optional<std::string_view> bearer_token, const Json& body, RetryPolicy policy);
// The same under task_request_retry(max_retries).
asio::awaitable<image_analysis::ProviderResult<HttpResponse>> send_with_retry(
    HttpClient& client, std::string url, HeaderList headers,
    std::optional<std::string_view> bearer_token, const Json& body, std::uint32_t max_retries);

// GET of a model list; a transport error after the retries is Upstream with its category.
asio::awaitable<image_analysis::ProviderResult<HttpResponse>> list_models_with_retry(
    HttpClient& client, std::string url, HeaderList headers,
    std::optional<std::string_view> bearer_token, RetryPolicy policy);
// The same under model_list_retry(max_retries).
asio::awaitable<image_analysis::ProviderResult<HttpResponse>> list_models_with_retry(
    HttpClient& client, std::string url, HeaderList headers,
    std::optional<std::string_view> bearer_token, std::uint32_t max_retries);

}  // namespace orvane::cortex::service::providers::http_util
