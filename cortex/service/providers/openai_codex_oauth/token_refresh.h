#pragma once

// Making a call's token profile fresh: the credential parsed, the provider's cache consulted,
// and a stale access token renewed at the issuer's token endpoint (one POST, no retry, no
// time-out of its own: the caller's deadline bounds it).

#include "service/providers/http_util/http_client.h"
#include "service/providers/openai_codex_oauth/oauth_settings.h"
#include "service/providers/openai_codex_oauth/token_cache.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane::cortex::service::providers::openai_codex_oauth {

// Seconds since the Unix epoch on the wall clock; 0 before the epoch.
std::uint64_t unix_now();

// One refresh at the token endpoint. Transient for a transport or body-read failure; Upstream
// naming only the status for an unsuccessful reply; the reply is never quoted.
asio::awaitable<image_analysis::ProviderResult<CodexTokenProfile>> refresh_token_profile(
    http_util::HttpClient& client, const CodexOAuthSettings& settings, CodexTokenProfile current,
    std::uint64_t now);

// The profile a remote call sends: the cached one while fresh, else refreshed once for all
// the calls that find it stale together.
asio::awaitable<image_analysis::ProviderResult<CodexTokenProfile>> ensure_fresh_token(
    http_util::HttpClient& client, const CodexOAuthSettings& settings, TokenCache& cache,
    std::optional<std::string_view> credential);

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
