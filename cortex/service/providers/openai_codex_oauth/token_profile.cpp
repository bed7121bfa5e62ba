/*
 * Builds token profiles from a stored credential or from a token endpoint's reply, and decides
 * when one is due for a refresh. Both builders take explicit JSON members first and fall back to
 * claims inside the tokens; a reply can also inherit from the previous profile. Each ends with the
 * control character check, because the account id may have come from any of these sources. The
 * functions keep no state, and the current time is passed in.
 */
#include "service/providers/openai_codex_oauth/token_profile.h"

#include "base/unicode_text.h"
#include "service/provider_config/json_document.h"
#include "service/providers/openai_codex_oauth/jwt_claims.h"

#include <limits>

namespace orvane::cortex::service::providers::openai_codex_oauth {

namespace {

// Stands in for sums that would overflow, both as an expiry and as a deadline.
constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::uint64_t>::max();

const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// The member when it is a non-empty JSON string.
std::optional<std::string> text_member(const Json& object, std::string_view name) {
  const Json* value = member(object, name);
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty())
    return std::nullopt;
  return value->get<std::string>();
}

// The second name is tried when the first is missing, not a string, or empty.
std::optional<std::string> first_text_member(const Json& object, std::string_view first,
                                             std::string_view second) {
  if (auto found = text_member(object, first)) return found;
  return text_member(object, second);
}

// The id token's claims first, then the access token's.
std::optional<std::string> account_from_tokens(const std::optional<std::string>& id_token,
                                               std::string_view access_token) {
  if (id_token) {
    if (auto found = account_id_from_claims(*id_token)) return found;
  }
  return account_id_from_claims(access_token);
}

// An "expires_at" that cannot be read as seconds does not fail the profile; "expires" is tried
// next.
std::optional<std::uint64_t> expiry_member(const Json& object) {
  if (auto at = unsigned_seconds(member(object, "expires_at"))) return at;
  return unsigned_seconds(member(object, "expires"));
}

// Both values go on the wire as header values: a line break or other control character in
// them would let the credential add or end headers.
std::optional<image_analysis::ProviderError> refuse_control_characters(
    const CodexTokenProfile& profile) {
  const auto has_control = [](std::string_view value) {
    // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and test as
    // below 0x20, refusing non-ASCII text.
    for (const unsigned char c : value) {
      if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
  };
  if (has_control(profile.access_token))
    return image_analysis::ProviderError::upstream(
        "OpenAI Codex OAuth credential access_token contains control characters");
  if (has_control(profile.account_id))
    return image_analysis::ProviderError::upstream(
        "OpenAI Codex OAuth credential account_id contains control characters");
  return std::nullopt;
}

image_analysis::ProviderError missing_access_token() {
  return image_analysis::ProviderError::upstream(
      "OpenAI Codex OAuth credential is missing access_token");
}

}  // namespace

// Accepts JSON numbers and decimal strings with an optional plus: "3600" and "+3600" both give
// 3600, while "-5", "1.5" and " 60" give nothing.
std::optional<std::uint64_t> unsigned_seconds(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number()) return non_negative_integer(*value);
  if (!value->is_string()) return std::nullopt;
  std::string_view digits = value->get_ref<const std::string&>();
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // Reached with nothing left for both "" and "+", which would otherwise read as 0.
  if (digits.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // The builtins return true on overflow. "18446744073709551615" is still accepted; with a final
    // 6 the addition overflows and the string is refused instead of wrapping to 0.
    if (__builtin_mul_overflow(seconds, 10u, &seconds) ||
        __builtin_add_overflow(seconds, static_cast<std::uint64_t>(c - '0'), &seconds))
      return std::nullopt;
  }
  return seconds;
}

image_analysis::ProviderResult<CodexTokenProfile> parse_token_profile(std::string_view credential) {
  const std::string_view trimmed = base::text::trim_unicode_whitespace(credential);
  // Has to come before the look at the first character, which an empty view does not have.
  if (trimmed.empty())
    return image_analysis::ProviderError::upstream("OpenAI Codex OAuth credential is empty");
  // A bare token gets this message rather than a JSON syntax error.
  if (trimmed.front() != '{')
    return image_analysis::ProviderError::upstream(
        "OpenAI Codex OAuth credential must be a JSON token profile");
  auto root = provider_config::parse_json_document(
      trimmed, provider_config::JsonErrorText::kind_and_position);
  if (!root)
    return image_analysis::ProviderError::upstream(
        "OpenAI Codex OAuth credential JSON is invalid: " + root.error());
  return token_profile_from_json(*root);
}

image_analysis::ProviderResult<CodexTokenProfile> token_profile_from_json(const Json& root) {
  const Json* wrapped = member(root, "tokens");
  // Once "tokens" is present, the members beside it are ignored. If it is not an object, every
  // lookup finds nothing and the access token is reported missing.
  const Json& source = wrapped ? *wrapped : root;
  CodexTokenProfile profile;
  auto access = text_member(source, "access_token");
  if (!access) return missing_access_token();
  profile.access_token = std::move(*access);
  // The refresh and id tokens are optional; only the access token and an account id are required.
  profile.refresh_token = text_member(source, "refresh_token");
  profile.id_token = text_member(source, "id_token");
  auto account = first_text_member(source, "account_id", "accountId");
  // Claims are consulted only when neither spelling of the member gives a non-empty string.
  if (!account) account = account_from_tokens(profile.id_token, profile.access_token);
  if (!account)
    return image_analysis::ProviderError::upstream(
        "OpenAI Codex OAuth credential is missing account_id");
  profile.account_id = std::move(*account);
  profile.expires_at = expiry_member(source);
  // May remain unset, in which case needs_refresh looks at the claim again and then treats the
  // profile as fresh.
  if (!profile.expires_at) profile.expires_at = expiry_claim(profile.access_token);
  if (auto refused = refuse_control_characters(profile)) return *refused;
  return profile;
}

bool needs_refresh(const CodexTokenProfile& profile, std::uint64_t now) {
  if (profile.access_token.empty()) return true;
  auto expiry = profile.expires_at;
  if (!expiry) expiry = expiry_claim(profile.access_token);
  // Without a known expiry there is nothing to compare, so the token is used as it is.
  if (!expiry) return false;
  std::uint64_t deadline;
  // Without the cap, a sum past the largest value would wrap to a small deadline and make an
  // expired token look fresh.
  if (__builtin_add_overflow(now, kRefreshMarginSeconds, &deadline)) deadline = kMaxSeconds;
  // The margin moves the refresh forward: an expiry of 10000 is stale from 10000 -
  // kRefreshMarginSeconds on, that second included.
  return deadline >= *expiry;
}

// An empty or non-string member counts as no rotation.
std::optional<std::string> rotated_refresh_token(const Json& reply) {
  return text_member(reply, "refresh_token");
}

image_analysis::ProviderResult<CodexTokenProfile> parse_token_response(
    const CodexTokenProfile& previous, const Json& reply, std::uint64_t now) {
  CodexTokenProfile profile;
  auto access = text_member(reply, "access_token");
  if (!access) return missing_access_token();
  profile.access_token = std::move(*access);
  profile.refresh_token = rotated_refresh_token(reply);
  // A reply need not name a new refresh token; without the old one the profile could not be
  // refreshed again.
  if (!profile.refresh_token) profile.refresh_token = previous.refresh_token;
  profile.id_token = text_member(reply, "id_token");
  if (!profile.id_token) profile.id_token = previous.id_token;

  // An absolute time goes first, then a lifetime counted from `now`, then the token's own claim.
  // The previous expiry is not inherited, because it belonged to the old access token.
  profile.expires_at = unsigned_seconds(member(reply, "expires_at"));
  if (!profile.expires_at) {
    if (const auto lifetime = unsigned_seconds(member(reply, "expires_in"))) {
      // A lifetime past the end of time means "never stale", not an expiry in the past.
      std::uint64_t at;
      // With now at 1000 and a lifetime of 3600 the expiry is 4600.
      profile.expires_at = __builtin_add_overflow(now, *lifetime, &at) ? kMaxSeconds : at;
    }
  }
  if (!profile.expires_at) profile.expires_at = expiry_claim(profile.access_token);

  // A member that is present but not a usable string falls through to the claims, as for a
  // credential; a string member is taken as it stands and must not be blank.
  std::optional<std::string> account;
  // The first string found ends the search, even an empty one: a blank "account_id" hides
  // "accountId" and the claims, and is refused below.
  for (const std::string_view name : {"account_id", "accountId"}) {
    const Json* value = member(reply, name);
    if (value && value->is_string()) {
      account = value->get<std::string>();
      break;
    }
  }
  // The id token here may be the previous one, kept above when the reply had none.
  if (!account) account = account_from_tokens(profile.id_token, profile.access_token);
  // After this the optional always holds a value, which the dereference below relies on.
  if (!account) account = previous.account_id;
  if (base::text::is_blank(*account))
    return image_analysis::ProviderError::upstream(
        "OpenAI Codex OAuth token response did not include an account id");
  profile.account_id = std::move(*account);
  if (auto refused = refuse_control_characters(profile)) return *refused;
  return profile;
}

}  // namespace orvane::cortex::service::providers::openai_codex_oauth
