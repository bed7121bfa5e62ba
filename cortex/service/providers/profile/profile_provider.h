#pragma once

// What every profile-driven provider shares: it keeps its own copy of the profile as its first
// field and answers the immediate operations from it. The drivers add the task operations.

#include "service/image_analysis/image_analysis_provider.h"
#include "service/provider_config/provider_config.h"

#include <cstdint>
#include <string_view>

namespace orvane::cortex::service::providers::profile {

// true unless auth.type is exactly "none".
bool profile_requires_credential(const provider_config::ProviderConfig& profile);

// One describe capability for the profile's default model: thumbnail, preview and image in,
// caption and tags out, cancellable, no batch, the profile's image limit.
orvane::ai::AiCapability default_model_capability(const provider_config::ProviderConfig& profile);

class ProfileProvider : public image_analysis::ImageAnalysisProvider {
 public:
  explicit ProfileProvider(provider_config::ProviderConfig profile)
      : profile_(std::move(profile)) {}

  std::string_view provider_id() const override { return profile_.provider_id; }
  bool requires_credential() const override { return profile_requires_credential(profile_); }
  // Validated to 1..16 MiB, so never the "no limit" 0.
  std::uint64_t max_image_bytes() const override { return profile_.limits.max_image_bytes; }
  orvane::ai::AiCapability capability() const override {
    return default_model_capability(profile_);
  }

  const provider_config::ProviderConfig& profile() const { return profile_; }

 private:
  const provider_config::ProviderConfig profile_;
};

}  // namespace orvane::cortex::service::providers::profile
