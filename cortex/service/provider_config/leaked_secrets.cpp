#include "service/provider_config/leaked_secrets.h"

#include "base/unicode_text.h"

#include <algorithm>
#include <array>

namespace orvane::cortex::service::provider_config {

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Secret API keys of the OpenAI family: the prefix, then at least 16 key characters.
bool is_prefixed_api_key(std::string_view value) {
  constexpr std::string_view kPrefix = "sk-";
  if (!value.starts_with(kPrefix) || value.size() < 19) return false;
  return std::all_of(value.begin() + kPrefix.size(), value.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

bool is_bearer_header_value(std::string_view value) {
  return value.starts_with("Bearer ") && value.size() >= 9;
}

// Access key ids of Amazon Web Services.
bool is_access_key_id(std::string_view value) {
  return value.size() == 20 && value.starts_with("AKIA") &&
         std::all_of(value.begin(), value.end(), is_ascii_alnum);
}

constexpr std::array<std::string_view, 16> kSecretKeys = {
    "token",        "apikey",       "secret",        "passwd",       "tokens",      "bearer",
    "api_key",      "secrets",      "password",      "api_token",    "private_key", "signing_key",
    "bearer_token", "access_token", "refresh_token", "client_secret"};
constexpr std::array<std::string_view, 5> kSecretSuffixes = {"_key", "_token", "_secret", "_apikey",
                                                             "_password"};

std::optional<std::string> find_leak(const Json& value) {
  if (value.is_string()) {
    if (looks_like_secret_value(value.get_ref<const std::string&>())) {
      return "config contains a string value that looks like a leaked API key or bearer token";
    }
    return std::nullopt;
  }
  if (value.is_array()) {
    for (const auto& element : value) {
      if (auto finding = find_leak(element)) return finding;
    }
    return std::nullopt;
  }
  if (value.is_object()) {
    for (const auto& [key, entry] : value.items()) {
      if (is_secret_like_key(key)) {
        return "field " + key +
               " looks like embedded secret material; use auth.credential_slot instead";
      }
      if (auto finding = find_leak(entry)) return finding;
    }
  }
  return std::nullopt;
}

}  // namespace

bool looks_like_secret_value(std::string_view value) {
  return is_prefixed_api_key(value) || is_bearer_header_value(value) || is_access_key_id(value);
}

bool is_secret_like_key(std::string_view key) {
  const std::string lower = base::text::ascii_lowercase(key);
  const std::string_view name = lower;
  return std::find(kSecretKeys.begin(), kSecretKeys.end(), name) != kSecretKeys.end() ||
         std::any_of(kSecretSuffixes.begin(), kSecretSuffixes.end(),
                     [&](std::string_view suffix) { return name.ends_with(suffix); });
}

std::optional<ProviderConfigError> scan_for_leaked_secrets(const Json& document,
                                                           const std::string& origin) {
  if (auto finding = find_leak(document)) return invalid_config_error(origin, std::move(*finding));
  return std::nullopt;
}

}  // namespace orvane::cortex::service::provider_config
