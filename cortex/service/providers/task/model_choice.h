#pragma once

// What the profile-driven drivers decide before any request: which model serves (the
// profile's catalogue, then the models a live listing found), whether structured output can
// be had, and the bearer token.

#include "service/image_analysis/image_analysis_provider.h"
#include "service/provider_config/provider_config.h"
#include "service/providers/task/discovered_models.h"

#include <optional>
#include <string>
#include <string_view>

namespace orvane::cortex::service::providers::task {

struct ResolvedModel {
  std::string slug;
  std::optional<provider_config::ModelConfig> entry;
};

// A blank id is the profile's default model, with its catalogue entry when listed; any other
// id must equal a catalogue slug exactly. Nothing for an id the catalogue does not list.
std::optional<ResolvedModel> catalogue_model(const provider_config::ProviderConfig& profile,
                                             std::string_view model_id);

// The catalogue's model, else (for an id that is not blank) a discovered model whose slug
// equals the id exactly; UnknownModel otherwise. Throws LockPoisoned for a poisoned list.
image_analysis::ProviderResult<ResolvedModel> resolve_model(
    const provider_config::ProviderConfig& profile, DiscoveredModels& discovered,
    std::string_view model_id);

// The model that serves a task, held to the structured-output gate: the catalogue's model,
// else (with a list of discovered models) one found there; UnknownModel otherwise. A driver
// whose provider serves no model list passes no list. Throws LockPoisoned for a poisoned list.
image_analysis::ProviderResult<ResolvedModel> gated_model(
    const provider_config::ProviderConfig& profile, DiscoveredModels* discovered,
    std::string_view model_id);

// Fails closed for the mode "none" and for a model that lacks structured output.
std::optional<image_analysis::ProviderError> require_structured_output(
    std::string_view mode, const std::optional<provider_config::ModelConfig>& entry);

// The bearer token for "bearer" (the credential itself), none for "none"; any other type is
// refused.
image_analysis::ProviderResult<std::optional<std::string_view>> bearer_auth(
    std::string_view auth_type, std::optional<std::string_view> credential);

}  // namespace orvane::cortex::service::providers::task
