#pragma once

// Provider keys live only in the credential vault, named by auth.credential_slot. A profile
// document that seems to carry one (a key-shaped string, or a secret-sounding field name
// anywhere, even in sections the reader ignores) is refused whole.

#include "service/provider_config/json_document.h"
#include "service/provider_config/provider_config_error.h"

#include <optional>
#include <string>
#include <string_view>

namespace orvane::cortex::service::provider_config {

// Depth first, object keys in byte order; the first finding as an Invalid error.
std::optional<ProviderConfigError> scan_for_leaked_secrets(const Json& document,
                                                           const std::string& origin);

// The two predicates, for tests and the fuzz target.
bool looks_like_secret_value(std::string_view value);
bool is_secret_like_key(std::string_view key);

}  // namespace orvane::cortex::service::provider_config
