#pragma once

// The OAuth token profile the editor registers as the Codex provider's credential, and the
// same profile renewed from the token endpoint's reply. Every failure is Upstream with a fixed
// text: no message names or quotes a token, and a JSON refusal is told by its kind and byte
// position only.

#include "service/image_analysis/image_analysis_provider.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::cortex::service::providers::openai_codex_oauth {

using Json = nlohmann::json;

// A value type; never written to disk or logs.
struct CodexTokenProfile {
  std::string access_token;  // non-empty
  std::string account_id;    // non-empty; the "chatgpt-account-id" header
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;      // read for its claims only
  std::optional<std::uint64_t> expires_at;  // Unix seconds
};

// Seconds after now within which an access token counts as stale.
inline constexpr std::uint64_t kRefreshMarginSeconds = 300;

// The trimmed credential text as a JSON token profile.
image_analysis::ProviderResult<CodexTokenProfile> parse_token_profile(std::string_view credential);

// The members of "tokens" when the root has that key, else of the root.
image_analysis::ProviderResult<CodexTokenProfile> token_profile_from_json(const Json& root);

// A non-negative JSON integer, or a string of an optional "+" and decimal digits that fits 64
// bits; anything else counts as absent.
std::optional<std::uint64_t> unsigned_seconds(const Json* value);

// True for an empty access token, or when now + 300 (saturating) has reached the expiry
// (`expires_at`, else the access token's "exp" claim). Without any expiry: false.
bool needs_refresh(const CodexTokenProfile& profile, std::uint64_t now);

// The reply's "refresh_token" when it is a non-empty string: the token the issuer hands out in
// place of the one presented.
std::optional<std::string> rotated_refresh_token(const Json& reply);

// The profile renewed from a token reply: new access token, the reply's refresh and id tokens
// else the previous ones, the reply's expiry or none, the reply's account id else the claims'
// else the previous one.
image_analysis::ProviderResult<CodexTokenProfile> parse_token_response(
    const CodexTokenProfile& previous, const Json& reply, std::uint64_t now);

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
