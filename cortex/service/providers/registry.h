#pragma once

// The providers the service can call, built once at start-up from the loaded profiles and
// keyed by provider_id. A profile whose driver word the driver table does not serve, or whose
// provider cannot be built, is logged and left out; building the registry never fails.

#include "base/expected.h"
#include "service/ai_runtime/credential_vault.h"
#include "service/image_analysis/image_analysis_provider.h"
#include "service/provider_config/loader.h"
#include "service/providers/openai_codex_oauth/oauth_settings.h"

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvane::cortex::service::providers {

inline constexpr std::string_view kLogTarget = "orvane_cortex::service::providers";

using ProviderRegistry = std::unordered_map<std::string, image_analysis::ProviderHandle>;

// Builds one driver's provider from the registry's own copy of a profile.
using DriverFactory =
    std::function<base::Expected<image_analysis::ProviderHandle, image_analysis::ProviderError>(
        provider_config::ProviderConfig)>;

struct DriverSlot {
  std::string_view driver;          // the profile's driver word
  std::string_view failure_prefix;  // put before the ProviderError's text when building fails
  DriverFactory make;               // empty for a word that is not served
};

// The driver table's rows with their factories, in table order; the Codex driver's providers
// are built with `codex_oauth`.
std::vector<DriverSlot> driver_slots(const openai_codex_oauth::CodexOAuthSettings& codex_oauth);

// Tells every provider of the map what the vault hears of credentials (a registration, a
// revocation). Called at start-up, before the vault is shared.
void follow_credentials(ai_runtime::CredentialVault& vault,
                        std::shared_ptr<const image_analysis::ProviderMap> providers);

ProviderRegistry build_provider_registry(const provider_config::LoadedProviderConfigs& loaded,
                                         std::span<const DriverSlot> slots);

}  // namespace orvane::cortex::service::providers
