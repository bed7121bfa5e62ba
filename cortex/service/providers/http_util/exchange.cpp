/*
 * Sends a provider request through an `HttpClient` and sends it again, after a pause, on transport
 * errors and on transient statuses while retries remain. The public functions build the request,
 * pair it with a kind and a retry policy, and leave the rest to one loop, which hands back a 2xx
 * response with its body unread or a `ProviderError`. The loop keeps one request object across
 * attempts, so what a failed attempt changes on it holds for the later ones.
 */
#include "service/providers/http_util/exchange.h"

#include "logging/logging.h"
#include "service/providers/http_util/body_reading.h"
#include "service/providers/http_util/reply_fields.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

namespace orvane::cortex::service::providers::http_util {

namespace {

// What a lasting failure becomes; the retry policy is the caller's.
struct ExchangeKind {
  std::string_view error_label;
  bool transport_is_upstream;  // a lasting transport error is Upstream with its details
};

// When retries run out on a transport error, a task request ends as a bare transient error, while
// a model list reports the category and text.
constexpr ExchangeKind kTaskRequest{"provider returned", false};
constexpr ExchangeKind kModelList{"provider model-list returned", true};

// Other 4xx statuses are final: a 404 ends the exchange at once, even with retries left.
bool is_transient_status(int status) { return status == 429 || (status >= 500 && status <= 599); }

// Suspends the coroutine without blocking its thread; the timer lives in the coroutine frame, so
// it outlasts the wait.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  auto wait = timer.async_wait(asio::use_awaitable);
  co_await std::move(wait);
}

// What the request carries that a reply may echo back.
std::vector<std::string> request_secrets(const HttpRequest& request) {
  std::vector<std::string> secrets;
  if (request.bearer_token && !request.bearer_token->empty())
    secrets.emplace_back(*request.bearer_token);
  // For example, "x-api-key" normalises to "xapikey", which ends in "apikey", so its value counts
  // as a secret.
  for (const auto& [name, value] : request.headers)
    if (!value.empty() && is_credential_header(name)) secrets.push_back(value);
  return secrets;
}

asio::awaitable<image_analysis::ProviderResult<HttpResponse>> exchange(const ExchangeKind& kind,
                                                                       HttpClient& client,
                                                                       HttpRequest request,
                                                                       RetryPolicy policy) {
  // `retries` counts the resends so far: a policy of 2 allows three sends, and in the third
  // `may_retry` is false, so every path returns.
  for (std::uint32_t retries = 0;; ++retries) {
    const bool may_retry = retries < policy.retries;
    // The request is not moved here, because later attempts and `request_secrets` still need it.
    auto send = client.send(request);
    auto sent = co_await std::move(send);
    if (!sent) {
      if (!may_retry) {
        if (!kind.transport_is_upstream) co_return image_analysis::ProviderError::transient();
        co_return image_analysis::ProviderError::upstream(
            "provider model-list transport error: " + sent.error().category + " (" +
            sent.error().text + ")");
      }
      // Only the category is logged; the error text stays out of the log.
      logging::warn(
          kLogTarget, policy.transport_event,
          {{"attempt", std::to_string(retries + 1)}, {"category", sent.error().category}});
      auto pause = sleep_for(policy.default_delay);
      co_await std::move(pause);
      // The kept connections may all be as dead as the one that failed.
      request.fresh_connection = true;
      // A server that refused HTTP/2 for this request is asked again in HTTP/1.1.
      if (sent.error().http1_required) request.http1_only = true;
      // Neither flag is cleared again, so a later retry after a 429 still asks for a fresh
      // connection.
      continue;
    }
    HttpResponse response = std::move(*sent);
    // Set before the status is judged, so the log field, the error excerpt and the returned
    // response all have the secrets at hand.
    response.secrets = request_secrets(request);
    if (response.status >= 200 && response.status <= 299) co_return std::move(response);
    const bool transient = is_transient_status(response.status);
    if (transient && may_retry) {
      if (policy.logs_request_id) {
        // The id is the provider's own text: a missing one, or one that is not visible ASCII, is
        // logged as an empty string.
        const auto id = response.headers.first("x-request-id");
        logging::warn(kLogTarget, policy.transient_event,
                      {{"attempt", std::to_string(retries + 1)},
                       {"status", std::to_string(response.status)},
                       {"provider_request_id", id && is_visible_ascii(*id)
                                                   ? clean_reply_field(*id, response.secrets)
                                                   : std::string()}});
      } else {
        logging::warn(kLogTarget, policy.transient_event,
                      {{"attempt", std::to_string(retries + 1)},
                       {"status", std::to_string(response.status)}});
      }
      // A value here replaces the default delay rather than adding to it: 7 means a pause of seven
      // seconds.
      const auto seconds = retry_after(response.headers);
      const std::chrono::steady_clock::duration delay =
          seconds ? std::chrono::steady_clock::duration(std::chrono::seconds(*seconds))
                  : std::chrono::steady_clock::duration(policy.default_delay);
      // Read off what the provider sent, within the error-body bound, so nothing is kept.
      auto drain = read_body_limited(response, kMaxErrorBodyBytes);
      // The result is ignored, so a failed read does not prevent the retry.
      co_await std::move(drain);
      // Dropped before the pause: destroying a `CurlBody` stops a transfer that is still running,
      // which would otherwise be held through the wait.
      response.body.reset();
      auto pause = sleep_for(delay);
      co_await std::move(pause);
      continue;
    }
    if (transient) co_return image_analysis::ProviderError::transient();
    // Copied out first because the next call moves `response`, and the order in which a call's
    // arguments are evaluated is not fixed.
    const int status = response.status;
    auto text = error_body_excerpt(kind.error_label, status, std::move(response));
    co_return image_analysis::ProviderError::upstream(co_await std::move(text));
  }
}

HttpRequest make_request(std::string method, std::string url, HeaderList headers,
                         std::optional<std::string_view> bearer_token) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.bearer_token = bearer_token;
  return request;
}

}  // namespace

// `retries` counts resends, so 0 still sends once. The final `true` turns on logging of the
// provider's request id.
RetryPolicy task_request_retry(std::uint32_t retries) {
  return {retries, kDefaultRetryDelay, "provider returned a transient status; retrying",
          "transport error calling provider; retrying", true};
}

RetryPolicy model_list_retry(std::uint32_t retries) {
  return {retries, kDefaultRetryDelay, "provider model-list returned a transient status; retrying",
          "transport error calling provider model-list; retrying", false};
}

asio::awaitable<image_analysis::ProviderResult<HttpResponse>> send_with_retry(
    HttpClient& client, std::string url, HeaderList headers,
    std::optional<std::string_view> bearer_token, const Json& body, RetryPolicy policy) {
  HttpRequest request = make_request("POST", std::move(url), std::move(headers), bearer_token);
  // Serialised once, so each attempt sends the same bytes.
  request.json_body = compact_json(body);
  auto run = exchange(kTaskRequest, client, std::move(request), policy);
  co_return co_await std::move(run);
}

// Not a coroutine itself: it passes its references on to the overload above, which runs only when
// awaited. The client, the body and the token's characters must therefore outlive that await.
asio::awaitable<image_analysis::ProviderResult<HttpResponse>> send_with_retry(
    HttpClient& client, std::string url, HeaderList headers,
    std::optional<std::string_view> bearer_token, const Json& body, std::uint32_t max_retries) {
  return send_with_retry(client, std::move(url), std::move(headers), bearer_token, body,
                         task_request_retry(max_retries));
}

asio::awaitable<image_analysis::ProviderResult<HttpResponse>> list_models_with_retry(
    HttpClient& client, std::string url, HeaderList headers,
    std::optional<std::string_view> bearer_token, RetryPolicy policy) {
  // `json_body` stays unset, and `run_curl_transfer` selects GET by that absence, not by the
  // method string.
  HttpRequest request = make_request("GET", std::move(url), std::move(headers), bearer_token);
  auto run = exchange(kModelList, client, std::move(request), policy);
  co_return co_await std::move(run);
}

asio::awaitable<image_analysis::ProviderResult<HttpResponse>> list_models_with_retry(
    HttpClient& client, std::string url, HeaderList headers,
    std::optional<std::string_view> bearer_token, std::uint32_t max_retries) {
  return list_models_with_retry(client, std::move(url), std::move(headers), bearer_token,
                                model_list_retry(max_retries));
}

// Copies the names and values, so the list can be moved into a request and does not depend on the
// profile's lifetime.
HeaderList attribution_headers(const provider_config::ProviderConfig& profile) {
  return {profile.attribution_headers.begin(), profile.attribution_headers.end()};
}

}  // namespace orvane::cortex::service::providers::http_util
