#pragma once

// Field-by-field checks of a typed profile, in a fixed order; the first finding is the
// error. Nothing is changed, collected or logged here.

#include "service/provider_config/provider_config.h"
#include "service/provider_config/provider_config_error.h"
#include "service/provider_config/url_host.h"

#include <optional>
#include <string>
#include <string_view>

namespace orvane::cortex::service::provider_config {

using ValidationResult = std::optional<ProviderConfigError>;

ValidationResult validate_provider_config(const ProviderConfig& config, const std::string& origin);

ValidationResult validate_endpoint_path(std::string_view value, std::string_view name,
                                        const std::string& origin);
ValidationResult validate_json_pointer(const std::optional<std::string>& value,
                                       std::string_view name, const std::string& origin);
ValidationResult validate_header_name(std::string_view name, const std::string& origin);
ValidationResult validate_defaults(const DefaultsConfig& defaults, const std::string& origin);
ValidationResult validate_limits(const LimitsConfig& limits, const std::string& origin);
ValidationResult validate_models(const std::vector<ModelConfig>& models, const std::string& origin);

// localhost, 127.x.y.z or [::1].
bool is_loopback_host(const std::optional<provider_config::Host>& host);
// Non-empty, lower-case ASCII letters, digits and underscores only.
bool is_valid_credential_slot(std::string_view slot);

}  // namespace orvane::cortex::service::provider_config
