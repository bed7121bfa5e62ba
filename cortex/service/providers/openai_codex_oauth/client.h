#pragma once

// The Codex Responses call on the wire: the two headers a token profile gives, the POST with
// one retry, and the reply read either as one JSON body or as an event stream.

#include "service/provider_config/provider_config.h"
#include "service/providers/http_util/body_reading.h"
#include "service/providers/http_util/exchange.h"
#include "service/providers/http_util/http_client.h"
#include "service/providers/openai_codex_oauth/token_profile.h"

#include <asio/awaitable.hpp>

namespace orvane::cortex::service::providers::openai_codex_oauth {

// "chatgpt-account-id" and "OpenAI-Beta".
http_util::HeaderList codex_request_headers(const CodexTokenProfile& profile);

// A Content-Type of visible ASCII whose lower-case form contains "application/json".
bool is_json_content_type(const http_util::HeaderMap& headers);

// POST of `body` (with "stream" true) to base_url + endpoint; the reply's headers and its
// final JSON value, taken from a JSON body as it stands or reduced from the event stream.
asio::awaitable<ProviderResult<http_util::ProviderReply>> codex_stream_response(
    http_util::HttpClient& client, const provider_config::ProviderConfig& config,
    const CodexTokenProfile& profile, Json body);

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
