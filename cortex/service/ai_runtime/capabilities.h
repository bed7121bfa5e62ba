#pragma once

// The list of task types the service serves, built once at start-up: the local semantic
// entry, two entries (describe, score) per eligible model of each provider profile, then the
// extra capabilities start-up hands in (the mock provider's). Built from the loaded profiles,
// not from the providers that were built, and never rebuilt.

#include "ai_common.pb.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::cortex::service::ai_runtime {

using AiCapability = orvane::ai::AiCapability;
using CapabilityList = std::vector<AiCapability>;

// Whether the driver table shows describe and score entries for the driver's models; a word
// the table does not know shows nothing.
bool lists_model_entries(std::string_view driver);

AiCapability local_semantic_capability(std::string model_id, std::uint64_t max_message_bytes);

// The describe and score entries of one eligible model.
struct ProviderModelCapability {
  std::string_view provider_id;
  std::string_view slug;
  bool requires_credential;
  std::int64_t max_payload_bytes;
};
void append_model_capabilities(const ProviderModelCapability& model, CapabilityList& out);
// The describe entry alone: thumbnail, preview and image in, caption and tags out,
// cancellable, no batch. Providers report it for their default model.
AiCapability describe_capability(const ProviderModelCapability& model);

// Appends deep copies of `extra`, in order.
void clone_capabilities(std::span<const AiCapability> extra, CapabilityList& out);

// Profiles: a range of provider profiles with `provider_id`, `driver`, `auth.type`,
// `limits.max_image_bytes` and `models`, each model with `slug`, `supports_vision`,
// `supports_structured_output`, `live_confirmed` and an optional `max_image_bytes`.
template <typename Profiles>
CapabilityList provider_capabilities(const Profiles& profiles) {
  CapabilityList out;
  for (const auto& profile : profiles) {
    const bool requires_credential = profile.auth.type != "none";
    for (const auto& model : profile.models) {
      const bool eligible =
          (model.supports_vision && model.supports_structured_output) || model.live_confirmed;
      if (!eligible || !lists_model_entries(profile.driver)) continue;
      const auto limit =
          model.max_image_bytes ? *model.max_image_bytes : profile.limits.max_image_bytes;
      append_model_capabilities(
          {profile.provider_id, model.slug, requires_credential, static_cast<std::int64_t>(limit)},
          out);
    }
  }
  return out;
}

// Engine: anything with model_info().model_id (the semantic engine).
template <typename Engine, typename Profiles>
CapabilityList build_capabilities(const Engine& engine, std::uint64_t max_message_bytes,
                                  const Profiles& profiles, std::span<const AiCapability> extra) {
  CapabilityList list;
  list.push_back(local_semantic_capability(engine.model_info().model_id, max_message_bytes));
  for (auto& entry : provider_capabilities(profiles)) list.push_back(std::move(entry));
  clone_capabilities(extra, list);
  return list;
}

}  // namespace orvane::cortex::service::ai_runtime
