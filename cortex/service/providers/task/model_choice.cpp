/*
 * Picks the model for a task and checks that it may be used, then settles the bearer token, all
 * without sending anything. The catalogue is searched before the discovered list, and the
 * structured-output gate judges whichever model was found. Refusals come back as errors.
 */
#include "service/providers/task/model_choice.h"

#include "base/unicode_text.h"

namespace orvane::cortex::service::providers::task {

using provider_config::ModelConfig;
using provider_config::ProviderConfig;

std::optional<ResolvedModel> catalogue_model(const provider_config::ProviderConfig& profile,
                                             std::string_view model_id) {
  const bool blank = base::text::is_blank(model_id);
  const std::string_view wanted = blank ? std::string_view(profile.defaults.model) : model_id;
  for (const auto& entry : profile.models) {
    if (entry.slug == wanted) return ResolvedModel{entry.slug, entry.clone()};
  }
  // A default model missing from the catalogue is still served, but without an entry, so nothing
  // is known of its abilities or limits.
  if (blank) return ResolvedModel{profile.defaults.model, std::nullopt};
  return std::nullopt;
}

image_analysis::ProviderResult<ResolvedModel> resolve_model(const ProviderConfig& profile,
                                                            DiscoveredModels& discovered,
                                                            std::string_view model_id) {
  // A blank id is always settled here, so the discovered list is asked only about ids the caller
  // named.
  if (auto listed = catalogue_model(profile, model_id)) return std::move(*listed);
  if (auto entry = discovered.find(model_id)) {
    // Copied, not moved, so that the entry handed on keeps its own slug.
    std::string slug = entry->slug;
    return ResolvedModel{std::move(slug), std::move(entry)};
  }
  return image_analysis::ProviderError::unknown_model();
}

std::optional<image_analysis::ProviderError> require_structured_output(
    std::string_view mode, const std::optional<ModelConfig>& entry) {
  if (mode == "none")
    return image_analysis::ProviderError::upstream(
        "provider config does not request structured output; failing closed");
  // A model without an entry passes on the mode alone, which is the case of an unlisted default.
  if (entry && !entry->supports_structured_output) {
    return image_analysis::ProviderError::upstream(
        "selected model does not support structured output; failing closed");
  }
  return std::nullopt;
}

image_analysis::ProviderResult<ResolvedModel> gated_model(const ProviderConfig& profile,
                                                          DiscoveredModels* discovered,
                                                          std::string_view model_id) {
  // Starts as the refusal, which stands when there is no discovered list and the catalogue has no
  // match.
  auto model =
      image_analysis::ProviderResult<ResolvedModel>(image_analysis::ProviderError::unknown_model());
  if (discovered)
    model = resolve_model(profile, *discovered, model_id);
  else if (auto listed = catalogue_model(profile, model_id))
    model = std::move(*listed);
  if (!model.ok()) return model;
  // Checked after the model is known, so an unknown id is reported as unknown even when the mode
  // is "none".
  if (auto refused = require_structured_output(profile.structured_output.mode, model.value().entry))
    return *refused;
  return model;
}

image_analysis::ProviderResult<std::optional<std::string_view>> bearer_auth(
    std::string_view auth_type, std::optional<std::string_view> credential) {
  if (auth_type == "bearer") {
    if (!credential)
      return image_analysis::ProviderError::upstream("bearer provider called without a credential");
    // The token views the caller's credential, whose storage must stay alive while the token is in
    // use.
    return std::optional<std::string_view>(*credential);
  }
  // Success with an empty optional, which callers must tell apart from an error; a credential
  // given anyway is ignored.
  if (auth_type == "none") return std::optional<std::string_view>();
  return image_analysis::ProviderError::upstream("unsupported auth type " + std::string(auth_type));
}

}  // namespace orvane::cortex::service::providers::task
