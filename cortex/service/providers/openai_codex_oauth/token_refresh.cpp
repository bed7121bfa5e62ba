#include "service/providers/openai_codex_oauth/token_refresh.h"

#include "service/provider_config/json_document.h"
#include "service/providers/http_util/body_reading.h"
#include "service/providers/http_util/excerpts.h"

#include <chrono>

namespace orvane::cortex::service::providers::openai_codex_oauth {

namespace {

// Hands the refresh on to a waiting call when its leader is abandoned mid-way.
class LeaderGuard {
 public:
  LeaderGuard(TokenCache& cache, const std::string& key, std::shared_ptr<RefreshFlight> flight)
      : cache_(cache), key_(key), flight_(std::move(flight)) {}
  LeaderGuard(const LeaderGuard&) = delete;
  LeaderGuard& operator=(const LeaderGuard&) = delete;
  ~LeaderGuard() {
    if (flight_) cache_.abandon(key_, flight_);
  }
  void land(image_analysis::ProviderResult<CodexTokenProfile> outcome) {
    cache_.land(key_, flight_, std::move(outcome));
    flight_.reset();
  }

 private:
  TokenCache& cache_;
  const std::string& key_;
  std::shared_ptr<RefreshFlight> flight_;
};

std::string refresh_body(const CodexOAuthSettings& settings, const std::string& refresh_token) {
  // Members in byte order of their names, as every body this service writes.
  const Json body = {{"client_id", settings.client_id},
                     {"grant_type", "refresh_token"},
                     {"refresh_token", refresh_token},
                     {"scope", settings.scope}};
  return http_util::compact_json(body);
}

}  // namespace

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

asio::awaitable<image_analysis::ProviderResult<CodexTokenProfile>> refresh_token_profile(
    http_util::HttpClient& client, const CodexOAuthSettings& settings, CodexTokenProfile current,
    std::uint64_t now) {
  if (!current.refresh_token)
    co_return image_analysis::ProviderError::upstream(
        "OpenAI Codex OAuth refresh token is missing");
  http_util::HttpRequest request;
  request.method = "POST";
  request.url = settings.token_url;
  request.json_body = refresh_body(settings, *current.refresh_token);
  // The grant is sent once and never repeated (a second use of a rotated refresh token can
  // revoke it), so it must not meet a kept connection the server has already dropped.
  request.fresh_connection = true;
  auto send = client.send(std::move(request));
  auto sent = co_await std::move(send);
  if (!sent) co_return image_analysis::ProviderError::transient();
  http_util::HttpResponse response = std::move(*sent);
  auto read = http_util::read_body_limited(response, http_util::kMaxSuccessBodyBytes);
  const http_util::LimitedBody body = co_await std::move(read);
  if (body.outcome == http_util::BodyRead::read_error)
    co_return image_analysis::ProviderError::transient();
  if (response.status < 200 || response.status > 299) {
    co_return image_analysis::ProviderError::upstream(
        "OpenAI Codex OAuth token endpoint returned " + std::to_string(response.status) +
        "; body omitted");
  }
  if (body.outcome == http_util::BodyRead::too_large) {
    co_return image_analysis::ProviderError::upstream(
        "OpenAI Codex OAuth token endpoint reply exceeded " +
        std::to_string(http_util::kMaxSuccessBodyBytes) + " bytes");
  }
  auto reply = provider_config::parse_json_document(
      body.bytes, provider_config::JsonErrorText::kind_and_position);
  if (!reply) {
    co_return image_analysis::ProviderError::upstream(
        "OpenAI Codex OAuth token endpoint returned invalid JSON: " + reply.error());
  }
  co_return parse_token_response(current, *reply, now);
}

asio::awaitable<image_analysis::ProviderResult<CodexTokenProfile>> ensure_fresh_token(
    http_util::HttpClient& client, const CodexOAuthSettings& settings, TokenCache& cache,
    std::optional<std::string_view> credential) {
  if (!credential)
    co_return image_analysis::ProviderError::upstream(
        "OpenAI Codex OAuth provider called without a credential profile");
  auto parsed = parse_token_profile(*credential);
  if (!parsed.ok()) co_return parsed.error();
  const std::string key = token_cache_key(parsed.value());
  while (true) {
    TokenCache::Step step = cache.begin(key, parsed.value(), unix_now());
    if (auto* fresh = std::get_if<TokenCache::Fresh>(&step)) co_return std::move(fresh->profile);
    if (auto* join = std::get_if<TokenCache::Join>(&step)) {
      auto wait = wait_for_landing(join->flight);
      co_await std::move(wait);
      std::lock_guard lock(join->flight->mutex);
      if (join->flight->outcome) co_return *join->flight->outcome;
      continue;  // its leader gave up; look again
    }
    auto& lead = std::get<TokenCache::Lead>(step);
    LeaderGuard guard(cache, key, lead.flight);
    auto refresh = refresh_token_profile(client, settings, std::move(lead.current), unix_now());
    auto outcome = co_await std::move(refresh);
    guard.land(outcome);
    co_return outcome;
  }
}

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
