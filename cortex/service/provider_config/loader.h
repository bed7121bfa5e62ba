#pragma once

// The list of provider profiles the service starts with: the built-ins in their fixed order,
// then the user profile directory's files (`*.json`, in byte order of their names), a user
// profile replacing a built-in of the same provider_id in place. A built-in that fails any
// check stops start-up; a bad user file or profile is logged and skipped, and so is an entry
// that is not a regular file (never opened for reading) or is too large.

#include "base/expected.h"
#include "service/provider_config/json_document.h"
#include "service/provider_config/provider_config.h"
#include "service/provider_config/provider_config_error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvane::cortex::service::provider_config {

inline constexpr std::string_view kLogTarget = "orvane_cortex::service::provider_config";

// A user profile file above this size is skipped unread: profiles are a few kilobytes.
inline constexpr std::uint64_t kMaxProfileFileBytes = 1024 * 1024;

struct LoadedProviderConfigs {
  std::vector<ProviderConfig> configs;                 // load order
  std::unordered_map<std::string, std::size_t> index;  // provider_id to position in configs

  // Iteration over the profiles in load order.
  auto begin() const { return configs.begin(); }
  auto end() const { return configs.end(); }
};

// Replaces the profile of the same provider_id in place and returns the one it replaced, or
// appends the profile and returns nothing.
std::optional<ProviderConfig> upsert_provider_config(LoadedProviderConfigs& set,
                                                     ProviderConfig config);

// One document through every check: JSON, leaked secrets, typed read, validation. A JSON or
// typed-read error comes back as Parse, the others as they are.
base::Expected<ProviderConfig, ProviderConfigError> load_profile_text(std::string_view text,
                                                                      const std::string& origin);

base::Expected<LoadedProviderConfigs, ProviderConfigError> load_provider_configs(
    const std::optional<std::filesystem::path>& directory);

}  // namespace orvane::cortex::service::provider_config
