#pragma once

// Which model of a profile serves a call, and whether structured output can be had from it:
// what every profile-driven driver decides before it builds a request.

#include "service/image_analysis/image_analysis_provider.h"
#include "service/provider_config/provider_config.h"

#include <optional>
#include <string>
#include <string_view>

namespace orvane::cortex::service::providers::http_util {

struct ResolvedModel {
  std::string slug;
  std::optional<provider_config::ModelConfig> entry;  // the catalogue entry, when there is one
};

// A blank id is the profile's default model, with its catalogue entry when listed; any other
// id must equal a catalogue slug exactly. Nothing for an id the catalogue does not list.
std::optional<ResolvedModel> catalogue_model(const provider_config::ProviderConfig& profile,
                                             std::string_view model_id);

// Fails closed for the mode "none" and for a listed model that lacks structured output.
std::optional<ProviderError> require_structured_output(
    std::string_view mode, const std::optional<provider_config::ModelConfig>& entry);

}  // namespace orvane::cortex::service::providers::http_util
