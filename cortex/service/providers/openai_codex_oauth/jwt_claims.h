#pragma once

// What the driver reads from the tokens of an OAuth token profile without checking their
// signature: the claims serve only as hints for the account id and the expiry.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::cortex::service::providers::openai_codex_oauth {

using Json = nlohmann::json;

// The claim that names the account inside the namespaced auth claim of the API's tokens.
inline constexpr std::string_view kAuthClaim = "https://api.openai.com/auth";

// A JSON integer that is not negative, however the JSON value holds it.
std::optional<std::uint64_t> non_negative_integer(const Json& value);

// Base64url (RFC 4648 section 5) without padding, refusing "=", other alphabets, a length of
// one more than a multiple of four and non-zero trailing bits.
std::optional<std::string> base64url_decode_strict(std::string_view text);

// Base64url without padding.
std::string base64url_encode(std::string_view bytes);

// The JSON value between the first and the second "." of the token, else nothing.
std::optional<Json> jwt_claims(std::string_view token);

// "exp" when it is a non-negative JSON integer.
std::optional<std::uint64_t> expiry_claim(std::string_view token);

// The namespaced auth claim's "chatgpt_account_id", else the first non-empty string of
// "account_id", "accountId" and "chatgpt_account_id".
std::optional<std::string> account_id_from_claims(std::string_view token);

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
