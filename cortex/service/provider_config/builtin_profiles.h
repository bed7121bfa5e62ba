#pragma once

// The profiles built into the service: the JSON files of configs/providers/, embedded at
// build time, loaded before the user's and in this order. Each must pass every check of a
// user profile.

#include <span>
#include <string_view>

namespace orvane::cortex::service::provider_config {

struct BuiltinProfileText {
  std::string_view name;  // equals the profile's provider_id
  std::string_view json;
};

std::span<const BuiltinProfileText> builtin_profile_texts();

}  // namespace orvane::cortex::service::provider_config
