/*
 * Derives the credential rule and the advertised capability from a profile, the capability taking
 * its credential flag from that same rule.
 */
#include "service/providers/profile/profile_provider.h"

#include "service/ai_runtime/capabilities.h"

namespace orvane::cortex::service::providers::profile {

using provider_config::ProviderConfig;

bool profile_requires_credential(const ProviderConfig& profile) {
  return profile.auth.type != "none";
}

orvane::ai::AiCapability default_model_capability(const ProviderConfig& profile) {
  // The limit goes from unsigned to signed here; the 16 MiB maximum, 16777216, fits easily.
  return ai_runtime::describe_capability(
      {profile.provider_id, profile.defaults.model, profile_requires_credential(profile),
       static_cast<std::int64_t>(profile.limits.max_image_bytes)});
}

}  // namespace orvane::cortex::service::providers::profile
