#pragma once

// What the tests of every profile-driven driver share: a catalogue entry and the smallest
// image a provider takes as it is.

#include "service/provider_config/provider_config.h"

#include <string>
#include <string_view>

namespace orvane::cortex::service::providers::test {

// The smallest GIF header: passed through to the provider as it is.
inline constexpr std::string_view kImage = "GIF89a";
inline constexpr std::string_view kImageUrl = "data:image/gif;base64,R0lGODlh";

inline provider_config::ModelConfig model_entry(std::string slug, bool structured = true) {
  provider_config::ModelConfig entry;
  entry.slug = std::move(slug);
  entry.display_name = "Model " + entry.slug;
  entry.supports_vision = true;
  entry.supports_structured_output = structured;
  return entry;
}

}  // namespace orvane::cortex::service::providers::test
