/*
 * Answers from a profile alone whether a credential is needed and what the default model can do,
 * filling the capability message field by field.
 */
#include "service/providers/profile_provider.h"

namespace orvane::cortex::service::providers {

// The match is exact and case-sensitive, so an empty type or "None" still requires a credential.
bool profile_requires_credential(const ProviderConfig& profile) { return profile.auth.type != "none"; }

orvane::ai::AiCapability default_model_capability(const ProviderConfig& profile) {
  orvane::ai::AiCapability capability;
  capability.set_task_id("image_understanding.describe");
  capability.set_provider_id(profile.provider_id);
  capability.set_model_id(profile.defaults.model);
  capability.add_input_kinds(orvane::ai::AI_INPUT_THUMBNAIL);
  capability.add_input_kinds(orvane::ai::AI_INPUT_PREVIEW);
  capability.add_input_kinds(orvane::ai::AI_INPUT_IMAGE);
  capability.add_output_kinds(orvane::ai::AI_OUTPUT_CAPTION);
  capability.add_output_kinds(orvane::ai::AI_OUTPUT_TAGS);
  capability.set_supports_batch(false);
  capability.set_supports_cancel(true);
  // Asks the function above instead of testing auth.type again, so the two answers cannot differ.
  capability.set_requires_credential(profile_requires_credential(profile));
  capability.set_max_payload_bytes(static_cast<std::int64_t>(profile.limits.max_image_bytes));
  return capability;
}

}  // namespace orvane::cortex::service::providers
