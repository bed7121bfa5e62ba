#include "service/providers/openai_codex_oauth/token_refresh.h"

#include "runtime/first_to_end.h"
#include "service/provider_config/json_document.h"
#include "service/providers/http_util/body_reading.h"
#include "service/providers/http_util/excerpts.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <utility>

namespace orvane::cortex::service::providers::openai_codex_oauth {

namespace {

// Ends the flight for its waiters when its task is destroyed before it landed (the runtime
// stopped), so none of them waits for an outcome that cannot come.
class FlightGuard {
 public:
  FlightGuard(TokenCache& cache, std::string key, std::shared_ptr<RefreshFlight> flight)
      : cache_(cache), key_(std::move(key)), flight_(std::move(flight)) {}
  FlightGuard(const FlightGuard&) = delete;
  FlightGuard& operator=(const FlightGuard&) = delete;
  ~FlightGuard() {
    if (flight_) cache_.abandon(key_, flight_);
  }
  void land(image_analysis::ProviderResult<CodexTokenProfile> outcome) {
    cache_.land(key_, flight_, std::move(outcome));
    flight_.reset();
  }
  void land_spent(CodexTokenProfile current, std::optional<std::string> rotated,
                  image_analysis::ProviderResult<CodexTokenProfile> outcome) {
    cache_.land_spent(key_, flight_, std::move(current), std::move(rotated), std::move(outcome));
    flight_.reset();
  }

 private:
  TokenCache& cache_;
  const std::string key_;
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

// A refresh's outcome, and whether the issuer may have used the grant without us learning
// the new tokens: then the token sent is spent, and `rotated` is the one the reply named in
// its place, if any.
struct RefreshAttempt {
  image_analysis::ProviderResult<CodexTokenProfile> outcome;
  bool grant_maybe_used = false;
  std::optional<std::string> rotated = {};
};

// What a successful status with a reply that cannot be used means: the issuer took the grant
// (and may have rotated the token), so the token sent is spent whatever the body says; a new
// refresh token the reply names is still the credential's way on.
RefreshAttempt spent_by(image_analysis::ProviderError error,
                        std::optional<std::string> rotated = std::nullopt) {
  return RefreshAttempt{std::move(error), true, std::move(rotated)};
}

asio::awaitable<RefreshAttempt> attempt_refresh(http_util::HttpClient& client,
                                                const CodexOAuthSettings& settings,
                                                CodexTokenProfile current, std::uint64_t now) {
  if (!current.refresh_token)
    co_return RefreshAttempt{
        image_analysis::ProviderError::upstream("OpenAI Codex OAuth refresh token is missing")};
  http_util::HttpRequest request;
  request.method = "POST";
  request.url = settings.token_url;
  request.json_body = refresh_body(settings, *current.refresh_token);
  // The grant is sent once and never repeated (a second use of a rotated refresh token can
  // revoke it), so it must not meet a kept connection the server has already dropped.
  request.fresh_connection = true;
  auto send = client.send(request);
  auto sent = co_await std::move(send);
  // A server that refused the stream asking for HTTP/1.1 did not act on it: the grant goes
  // once more, in HTTP/1.1, as provider calls do.
  if (!sent && sent.error().http1_required) {
    request.http1_only = true;
    auto resend = client.send(std::move(request));
    sent = co_await std::move(resend);
  }
  // Only a connection that was never made, or a request the server refused unprocessed, is
  // known to have carried nothing.
  if (!sent)
    co_return RefreshAttempt{image_analysis::ProviderError::transient(),
                             sent.error().category != "connect" && !sent.error().not_processed};
  http_util::HttpResponse response = std::move(*sent);
  const bool accepted = response.status >= 200 && response.status <= 299;
  auto read = http_util::read_body_limited(response, http_util::kMaxSuccessBodyBytes);
  const http_util::LimitedBody body = co_await std::move(read);
  if (body.outcome == http_util::BodyRead::read_error)
    co_return RefreshAttempt{image_analysis::ProviderError::transient(), accepted};
  if (!accepted) {
    co_return RefreshAttempt{image_analysis::ProviderError::upstream(
        "OpenAI Codex OAuth token endpoint returned " + std::to_string(response.status) +
        "; body omitted")};
  }
  if (body.outcome == http_util::BodyRead::too_large) {
    co_return spent_by(image_analysis::ProviderError::upstream(
        "OpenAI Codex OAuth token endpoint reply exceeded " +
        std::to_string(http_util::kMaxSuccessBodyBytes) + " bytes"));
  }
  auto reply = provider_config::parse_json_document(
      body.bytes, provider_config::JsonErrorText::kind_and_position);
  if (!reply) {
    co_return spent_by(image_analysis::ProviderError::upstream(
        "OpenAI Codex OAuth token endpoint returned invalid JSON: " + reply.error()));
  }
  auto parsed = parse_token_response(current, *reply, now);
  if (!parsed.ok()) co_return spent_by(parsed.error(), rotated_refresh_token(*reply));
  co_return RefreshAttempt{std::move(parsed)};
}

// The refresh as a task of its own: its time-out, then its landing in the cache.
asio::awaitable<void> fly_refresh(http_util::HttpClient& client, CodexOAuthSettings settings,
                                  TokenCache& cache, std::string key,
                                  std::shared_ptr<RefreshFlight> flight, CodexTokenProfile current,
                                  std::chrono::milliseconds timeout) {
  FlightGuard guard(cache, std::move(key), std::move(flight));
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  std::optional<RefreshAttempt> finished;
  auto refresh = attempt_refresh(client, settings, current, unix_now());
  auto parked = runtime::park(std::move(refresh), finished);
  auto expiry = timer.async_wait(asio::use_awaitable);
  // The first to end decides: a refresh that fails outright does not wait out the time-out.
  auto race = runtime::first_to_end(std::move(parked), std::move(expiry));
  co_await std::move(race);
  // A time-out may have come after the grant went out.
  RefreshAttempt attempt = finished
                               ? std::move(*finished)
                               : RefreshAttempt{image_analysis::ProviderError::transient(), true};
  if (attempt.grant_maybe_used) {
    guard.land_spent(std::move(current), std::move(attempt.rotated), std::move(attempt.outcome));
  } else {
    guard.land(std::move(attempt.outcome));
  }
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
  auto attempt = attempt_refresh(client, settings, std::move(current), now);
  RefreshAttempt done = co_await std::move(attempt);
  co_return std::move(done.outcome);
}

asio::awaitable<image_analysis::ProviderResult<CodexTokenProfile>> ensure_fresh_token(
    http_util::HttpClient& client, const CodexOAuthSettings& settings, TokenCache& cache,
    std::optional<std::string_view> credential, std::chrono::milliseconds refresh_timeout) {
  if (!credential)
    co_return image_analysis::ProviderError::upstream(
        "OpenAI Codex OAuth provider called without a credential profile");
  auto parsed = parse_token_profile(*credential);
  if (!parsed.ok()) co_return parsed.error();
  const std::string key = token_cache_key(parsed.value());
  while (true) {
    TokenCache::Step step = cache.begin(key, parsed.value(), unix_now());
    if (auto* fresh = std::get_if<TokenCache::Fresh>(&step)) co_return std::move(fresh->profile);
    std::shared_ptr<RefreshFlight> flight;
    if (auto* join = std::get_if<TokenCache::Join>(&step)) {
      flight = std::move(join->flight);
    } else {
      auto& lead = std::get<TokenCache::Lead>(step);
      flight = lead.flight;
      const auto executor = co_await asio::this_coro::executor;
      auto strand = asio::make_strand(executor);
      asio::co_spawn(strand,
                     fly_refresh(client, settings, cache, key, std::move(lead.flight),
                                 std::move(lead.current), refresh_timeout),
                     asio::detached);
    }
    // Leaving here (the caller's deadline, a cancellation) only stops this call's wait.
    auto wait = wait_for_landing(flight);
    co_await std::move(wait);
    std::lock_guard lock(flight->mutex);
    if (flight->outcome) co_return *flight->outcome;
    // The refresh ended without an outcome; look again.
  }
}

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
