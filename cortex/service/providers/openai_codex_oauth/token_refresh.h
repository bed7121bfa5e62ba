#pragma once

// Making a call's token profile fresh: the credential parsed, the provider's cache consulted,
// and a stale access token renewed at the issuer's token endpoint (one POST, no retry). The
// renewal is work for every call that needs it, so it belongs to none of them: it runs as a
// task of its own under its own time-out, and its outcome lands in the cache even when every
// caller has left.

#include "service/providers/http_util/http_client.h"
#include "service/providers/openai_codex_oauth/oauth_settings.h"
#include "service/providers/openai_codex_oauth/token_cache.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane::cortex::service::providers::openai_codex_oauth {

// How long a refresh may take, its wait for a connection included.
inline constexpr std::chrono::milliseconds kRefreshTimeout{30000};

// Seconds since the Unix epoch on the wall clock; 0 before the epoch.
std::uint64_t unix_now();

// One refresh at the token endpoint (again in HTTP/1.1 when the server asks for it). Transient
// for a transport or body-read failure; Upstream naming only the status for an unsuccessful
// reply; the reply is never quoted.
asio::awaitable<image_analysis::ProviderResult<CodexTokenProfile>> refresh_token_profile(
    http_util::HttpClient& client, const CodexOAuthSettings& settings, CodexTokenProfile current,
    std::uint64_t now);

// The profile a remote call sends: the cached one while fresh, else refreshed once for all
// the calls that find it stale together. The refresh runs on a strand of the calling task's
// executor; `client` and `cache` must outlive it (at most `refresh_timeout`). A refresh whose
// grant may have reached the issuer without its reply reaching us (the connection ended after
// the request went out, the reply was cut, the time-out passed) answers Transient, and the
// refresh token it presented is spent: later calls answer "OpenAI Codex OAuth refresh token is
// missing" rather than present it again, until a credential with another refresh token comes.
// A successful status spends the token too, whatever its body (cut, past the bound, without an
// access token), except that a new refresh token the body names is kept, whatever else it
// lacks, and presented by the next refresh. A server that refused the stream unprocessed
// (HTTP_1_1_REQUIRED, REFUSED_STREAM) leaves the token usable; one that asked for HTTP/1.1 is sent
// the grant once more in HTTP/1.1.
asio::awaitable<image_analysis::ProviderResult<CodexTokenProfile>> ensure_fresh_token(
    http_util::HttpClient& client, const CodexOAuthSettings& settings, TokenCache& cache,
    std::optional<std::string_view> credential,
    std::chrono::milliseconds refresh_timeout = kRefreshTimeout);

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
